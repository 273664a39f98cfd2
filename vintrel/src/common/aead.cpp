/*
 * Maps cipher names to algorithms, builds ciphers from a key and a starting nonce, and seals or
 * opens buffers in place. Sealing and opening step the counter nonce before using it, so two peers
 * stay in step only if they seal and open the same messages in the same order. A VMess nonce is
 * stepped by next_vmess_nonce instead, apart from the seal and open functions.
 */
#include "common/aead.h"

#include <map>
#include <string>

namespace vintrel::common {

Result<AeadAlgorithm> lookup_aead_algorithm(std::string_view name) {
    // Built once, on the first lookup (a function-local static is initialised exactly once even
    // under concurrent first calls), and only read afterwards.
    static const std::map<std::string, AeadAlgorithm, std::less<>> table = {
        {"chacha20-poly1305", AeadAlgorithm::ChaCha20Poly1305},
        {"chacha20-ietf-poly1305", AeadAlgorithm::ChaCha20Poly1305},
        {"aes-256-gcm", AeadAlgorithm::Aes256Gcm},
        {"aes-128-gcm", AeadAlgorithm::Aes128Gcm},
    };
    // The transparent std::less<> lets find compare the string_view directly, without building a
    // string.
    auto it = table.find(name);
    if (it == table.end()) return fail_other("unsupported cipher: " + std::string(name));
    return it->second;
}

std::array<std::uint8_t, kAeadNonceLen> next_vmess_nonce(VMessNonce& nonce) {
    // From 0xFFFF the counter wraps to 0 and IV bytes 0 and 1 become 00 00; a counter of 0x0102
    // gives 01 02.
    ++nonce.counter;
    nonce.iv[0] = static_cast<std::uint8_t>(nonce.counter >> 8);
    nonce.iv[1] = static_cast<std::uint8_t>(nonce.counter);
    std::array<std::uint8_t, kAeadNonceLen> out{};
    std::copy_n(nonce.iv.begin(), kAeadNonceLen, out.begin());
    return out;
}

namespace {

Result<crypto::AeadKey> make_key(AeadAlgorithm algorithm, ConstByteSpan key) {
    auto k = crypto::AeadKey::create(algorithm, key);
    if (!k) return fail_other("new unbound key failed: " + k.error().message);
    return k;
}

// Null when the cipher holds a VMessNonce; seal and open then fail before any nonce is used up.
Bytes* counter_of(AeadCipher& cipher) {
    return std::get_if<Bytes>(&cipher.nonce);
}

}  // namespace

Result<AeadCipher> new_aead_cipher(AeadAlgorithm algorithm, ConstByteSpan key,
                                   Bytes initial_nonce) {
    auto k = make_key(algorithm, key);
    if (!k) return fail(std::move(k.error()));
    return AeadCipher{std::move(*k), std::move(initial_nonce)};
}

Result<AeadCipher> new_vmess_aead_cipher(AeadAlgorithm algorithm, ConstByteSpan key,
                                         VMessNonce nonce) {
    auto k = make_key(algorithm, key);
    if (!k) return fail(std::move(k.error()));
    return AeadCipher{std::move(*k), nonce};
}

void advance_counter_nonce(Bytes& nonce) {
    for (auto& b : nonce) {
        // The carry goes on only while a byte wraps to 0: FF 01 becomes 00 02.
        if (++b != 0) break;
    }
}

Result<void> aead_seal_in_place(AeadCipher& cipher, ByteSpan buf) {
    Bytes* nonce = counter_of(cipher);
    if (!nonce) return fail_other("encrypt failed: not a counter nonce");
    advance_counter_nonce(*nonce);
    if (buf.size() < kAeadTagLen) return fail_other("encrypt failed: no room for the tag");
    if (nonce->size() != kAeadNonceLen) return fail_other("encrypt failed: nonce is not 12 bytes");
    // The size check above keeps this unsigned subtraction from wrapping. A 50-byte buffer splits
    // into 34 bytes of data and 16 of tag.
    const std::size_t n = buf.size() - kAeadTagLen;
    if (!cipher.key.seal(*nonce, {}, buf.first(n), buf.subspan(n).first<kAeadTagLen>())) {
        return fail_other("encrypt failed: input too long");
    }
    return Result<void>{};
}

Result<void> aead_seal(AeadCipher& cipher, Bytes& buf) {
    buf.resize(buf.size() + kAeadTagLen);
    auto r = aead_seal_in_place(cipher, buf);
    // Takes back the room made for the tag, so a failed seal leaves buf at its old length.
    if (!r) buf.resize(buf.size() - kAeadTagLen);
    return r;
}

// A span cannot shrink, so after a success the caller must itself leave out the last 16 bytes.
Result<void> aead_open(AeadCipher& cipher, ByteSpan buf) {
    Bytes* nonce = counter_of(cipher);
    if (!nonce) return fail_other("decrypt failed");
    advance_counter_nonce(*nonce);
    if (buf.size() < kAeadTagLen || nonce->size() != kAeadNonceLen)
        return fail_other("decrypt failed");
    const std::size_t n = buf.size() - kAeadTagLen;
    if (!cipher.key.open(*nonce, {}, buf.first(n),
                         ConstByteSpan(buf).subspan(n).first<kAeadTagLen>())) {
        return fail_other("decrypt failed");
    }
    return Result<void>{};
}

}  // namespace vintrel::common
