/*
 * Wraps OpenSSL's EVP interface for authenticated encryption, AES-128-CFB, digests, HMAC, HKDF and
 * random bytes, and implements SHAKE128 directly on the Keccak permutation. Algorithm objects are
 * fetched on first use and shared by the whole process, while each key or cipher object owns its
 * own context. Both sealing and opening go through prepare(), which keeps the context keyed for
 * one direction and changes just the nonce between messages. Failures come back as false or an
 * error Result, except in the fetches, digests and HMAC, which throw.
 */
#include "common/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vintrel::common::crypto {

namespace {

// Fetching walks the provider tables under a lock; doing it once per process keeps every seal,
// digest and derivation free of that cost. The objects live until the process ends.
template <class T, class Fetch>
T* fetch_once(Fetch fetch, const char* what) {
    T* obj = fetch();
    // Throwing here leaves the caller's static uninitialised, so a later call tries the fetch
    // again.
    if (!obj) throw std::runtime_error(std::string("OpenSSL has no ") + what);
    return obj;
}

// The first call fetches all three ciphers whichever one is asked for, so a provider lacking one
// of them makes the call throw.
const EVP_CIPHER* aead_cipher(AeadAlgorithm a) {
    static EVP_CIPHER* aes128 = fetch_once<EVP_CIPHER>(
        [] { return EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr); }, "AES-128-GCM");
    static EVP_CIPHER* aes256 = fetch_once<EVP_CIPHER>(
        [] { return EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr); }, "AES-256-GCM");
    static EVP_CIPHER* chacha = fetch_once<EVP_CIPHER>(
        [] { return EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr); },
        "ChaCha20-Poly1305");
    switch (a) {
        case AeadAlgorithm::Aes128Gcm: return aes128;
        case AeadAlgorithm::Aes256Gcm: return aes256;
        case AeadAlgorithm::ChaCha20Poly1305: return chacha;
    }
    // Reached only with a value outside the enumerators.
    return chacha;
}

const EVP_MD* md_md5() {
    static EVP_MD* md =
        fetch_once<EVP_MD>([] { return EVP_MD_fetch(nullptr, "MD5", nullptr); }, "MD5");
    return md;
}
const EVP_CIPHER* cipher_aes128_cfb() {
    static EVP_CIPHER* c = fetch_once<EVP_CIPHER>(
        [] { return EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr); }, "AES-128-CFB");
    return c;
}
// Not const, unlike the digests and ciphers, because EVP_MAC_CTX_new takes a mutable pointer; the
// same holds for the KDF below.
EVP_MAC* mac_hmac() {
    static EVP_MAC* m =
        fetch_once<EVP_MAC>([] { return EVP_MAC_fetch(nullptr, "HMAC", nullptr); }, "HMAC");
    return m;
}
const EVP_MD* md_sha1() {
    static EVP_MD* md =
        fetch_once<EVP_MD>([] { return EVP_MD_fetch(nullptr, "SHA1", nullptr); }, "SHA-1");
    return md;
}
const EVP_MD* md_sha224() {
    static EVP_MD* md =
        fetch_once<EVP_MD>([] { return EVP_MD_fetch(nullptr, "SHA224", nullptr); }, "SHA-224");
    return md;
}
EVP_KDF* kdf_hkdf() {
    static EVP_KDF* kdf =
        fetch_once<EVP_KDF>([] { return EVP_KDF_fetch(nullptr, "HKDF", nullptr); }, "HKDF");
    return kdf;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Hashes the parts as one continuous message, so "ab" followed by "c" gives the digest of "abc". N
// must be the output size of md.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md,
                                   std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
    for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    // Comparing len with N catches a digest type that does not match the array it is returned in.
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == N;
    if (!ok) throw std::runtime_error("digest failed");
    return out;
}

IoError crypto_error() {
    return IoError::other("crypto error");
}

}  // namespace

std::string_view aead_algorithm_name(AeadAlgorithm a) {
    switch (a) {
        case AeadAlgorithm::Aes128Gcm: return "AES-128-GCM";
        case AeadAlgorithm::Aes256Gcm: return "AES-256-GCM";
        case AeadAlgorithm::ChaCha20Poly1305: return "ChaCha20-Poly1305";
    }
    return "?";
}

// ---- AeadKey ---------------------------------------------------------------------------------

Result<AeadKey> AeadKey::create(AeadAlgorithm algorithm, std::span<const std::uint8_t> key) {
    // The constructor copies key.size() bytes unchecked and prepare() relies on the exact length,
    // so a wrong size has to be stopped here.
    if (key.size() != aead_key_len(algorithm))
        return fail(ErrorKind::InvalidInput, "wrong key length");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return fail(crypto_error());
    return AeadKey(algorithm, ctx, key);
}

// Takes ownership of ctx and stores the key; loading the key into the context is left to
// prepare().
AeadKey::AeadKey(AeadAlgorithm algorithm, evp_cipher_ctx_st* ctx, std::span<const std::uint8_t> key)
    : algorithm_(algorithm), ctx_(ctx) {
    std::memcpy(key_.data(), key.data(), key.size());
}

// Builds a fresh context from the stored key, because a context carries the state of the message
// in progress and cannot be shared between two users.
Result<AeadKey> AeadKey::duplicate() const {
    return create(algorithm_, std::span(key_).first(aead_key_len(algorithm_)));
}

AeadKey::AeadKey(AeadKey&& o) noexcept
    : algorithm_(o.algorithm_), ctx_(o.ctx_), mode_(o.mode_), key_(o.key_) {
    // With a null context the source's destructor frees nothing, and its seal() and open() return
    // false through prepare().
    o.ctx_ = nullptr;
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

AeadKey& AeadKey::operator=(AeadKey&& o) noexcept {
    if (this != &o) {
        // Our own context must go before its pointer is overwritten, or it would leak. The old key
        // bytes are replaced by the copy below.
        EVP_CIPHER_CTX_free(ctx_);
        algorithm_ = o.algorithm_;
        ctx_ = o.ctx_;
        mode_ = o.mode_;
        key_ = o.key_;
        o.ctx_ = nullptr;
        OPENSSL_cleanse(o.key_.data(), o.key_.size());
    }
    return *this;
}

AeadKey::~AeadKey() {
    EVP_CIPHER_CTX_free(ctx_);  // also wipes the key schedule
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Readies the context for one message. For the sequence seal, seal, open, the first call loads the
// key, the second sets only the nonce, and the third loads the key again for the other direction.
// An object that is used in one direction only therefore pays for the key schedule once.
bool AeadKey::prepare(Mode mode, std::span<const std::uint8_t> nonce) {
    if (!ctx_ || nonce.size() != kAeadNonceLen) return false;
    const std::size_t klen = aead_key_len(algorithm_);
    const bool seal = mode == Mode::Seal;
    if (mode_ != mode) {
        // Full set-up: algorithm and key. The default nonce length of all three is 12 bytes.
        mode_ = Mode::None;
        int ok =
            seal
                ? EVP_EncryptInit_ex2(ctx_, aead_cipher(algorithm_), key_.data(), nullptr, nullptr)
                : EVP_DecryptInit_ex2(ctx_, aead_cipher(algorithm_), key_.data(), nullptr, nullptr);
        // Guards against a cipher whose key size differs from aead_key_len(), since it would read
        // a different number of bytes from key_.
        if (ok != 1 || static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx_)) != klen)
            return false;
        // Recorded only once the key is in place; after a failed set-up the mode stays None, and
        // the next call starts from the beginning.
        mode_ = mode;
    }
    // Only the nonce changes: the key schedule stays.
    int ok = seal ? EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr)
                  : EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr);
    // The context's state is unknown after a failure, so the next call must do the full set-up.
    if (ok != 1) {
        mode_ = Mode::None;
        return false;
    }
    return true;
}

// Encrypts text in place and writes the tag separately; aad is authenticated but not changed. The
// caller must never use a nonce twice for sealing under the same key, as nothing here keeps track
// of them. When the result is false, text may already have been overwritten.
bool AeadKey::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                   std::span<std::uint8_t> text, std::span<std::uint8_t, kAeadTagLen> tag) {
    // The EVP calls take int lengths, so a larger size would not survive the casts below.
    if (text.size() > INT_MAX || aad.size() > INT_MAX) return false;
    if (!prepare(Mode::Seal, nonce)) return false;
    int len = 0;
    // A null output pointer tells the library that these bytes are associated data. They must go
    // in before any of the text.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    if (!text.empty() && EVP_EncryptUpdate(ctx_, text.data(), &len, text.data(),
                                           static_cast<int>(text.size())) != 1) {
        return false;
    }
    int fin = 0;
    // These ciphers produce no trailing output, so nothing is written at the end pointer; the call
    // completes the tag.
    if (EVP_EncryptFinal_ex(ctx_, text.data() + text.size(), &fin) != 1) return false;
    // The tag can be read only after the final call.
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen),
                               tag.data()) == 1;
}

// Decrypts in place and checks the tag last. On false, text may hold plaintext that was never
// authenticated, so the caller must discard it.
bool AeadKey::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                   std::span<std::uint8_t> text, std::span<const std::uint8_t, kAeadTagLen> tag) {
    if (text.size() > INT_MAX || aad.size() > INT_MAX) return false;
    if (!prepare(Mode::Open, nonce)) return false;
    int len = 0;
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    if (!text.empty() && EVP_DecryptUpdate(ctx_, text.data(), &len, text.data(),
                                           static_cast<int>(text.size())) != 1) {
        return false;
    }
    // The tag is only read by the library, whatever the ctrl's signature says.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen),
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        return false;
    }
    int fin = 0;
    // The tag is compared here: a single changed bit in the nonce, aad, text or tag makes this
    // return false.
    return EVP_DecryptFinal_ex(ctx_, text.data() + text.size(), &fin) == 1;
}

// ---- Digests, HKDF, random ------------------------------------------------------------------

Md5Digest md5(std::span<const std::uint8_t> data) {
    return digest<16>(md_md5(), {data});
}
Md5Digest md5(std::initializer_list<std::span<const std::uint8_t>> parts) {
    return digest<16>(md_md5(), parts);
}
Sha1Digest sha1(std::span<const std::uint8_t> data) {
    return digest<20>(md_sha1(), {data});
}
Sha224Digest sha224(std::span<const std::uint8_t> data) {
    return digest<28>(md_sha224(), {data});
}

Md5Digest hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    struct MacCtxFree {
        void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
    };
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac_hmac()));
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it means the string is measured up to its terminator.
    char digest_name[] = "MD5";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    Md5Digest out{};
    std::size_t len = 0;
    // Each step runs only if the one before it succeeded, so a null context is never passed on.
    bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
              EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
    if (!ok) throw std::runtime_error("hmac failed");
    return out;
}

// ---- AES-128-CFB ------------------------------------------------------------------------------

Result<Aes128Cfb> Aes128Cfb::create(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv, Direction direction) {
    if (key.size() != 16 || iv.size() != 16)
        return fail(ErrorKind::InvalidInput, "wrong key length");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return fail(crypto_error());
    // Wrapped before the initialisation so that the error return below frees the context.
    Aes128Cfb c(ctx);
    const int enc = direction == Direction::Encrypt ? 1 : 0;
    // The IV is set once, here; apply() then carries the chaining state from call to call.
    if (EVP_CipherInit_ex2(ctx, cipher_aes128_cfb(), key.data(), iv.data(), enc, nullptr) != 1)
        return fail(crypto_error());
    return c;
}

Aes128Cfb::Aes128Cfb(Aes128Cfb&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Aes128Cfb& Aes128Cfb::operator=(Aes128Cfb&& o) noexcept {
    if (this != &o) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
}

Aes128Cfb::~Aes128Cfb() {
    EVP_CIPHER_CTX_free(ctx_);
}

// Transforms data in place as the next piece of one stream: calls with 5 and then 11 bytes give
// the same result as one call with all 16. Pieces must therefore be passed in stream order, each
// exactly once.
bool Aes128Cfb::apply(std::span<std::uint8_t> data) {
    if (!ctx_ || data.size() > INT_MAX) return false;
    if (data.empty()) return true;
    int len = 0;
    // CFB needs no padding and holds no bytes back, so the output length must equal the input
    // length.
    return EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) ==
               1 &&
           static_cast<std::size_t>(len) == data.size();
}

// ---- SHAKE128 ---------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
// Rho offsets and pi positions along the lane walk that starts at lane 1.
constexpr int kKeccakRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kKeccakPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                               15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must be from 1 to 63, as 0 would shift by the full 64 bits, which is undefined. The rotation
// table and the constant 1 used below stay within that range.
constexpr std::uint64_t rotl64(std::uint64_t x, int n) {
    return (x << n) | (x >> (64 - n));
}

// Applies the 24 rounds in place. Lane (x, y) of the 5 by 5 state is stored at index x + 5y, which
// is why y steps by 5 in the loops.
void keccak_f1600(std::array<std::uint64_t, 25>& a) {
    for (std::uint64_t rc : kKeccakRoundConstants) {
        std::uint64_t c[5];
        // The column parities are all taken before any lane changes, since each lane is mixed with
        // the parities of two neighbouring columns.
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const std::uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // Rotates and moves the lanes in one walk, with t holding the lane just displaced. Lane 1
        // rotated by 1 goes to position 10, the old lane 10 rotated by 3 goes to 7, and so on
        // until the last step fills position 1. Lane 0 stays where it is.
        std::uint64_t t = a[1];
        for (int i = 0; i < 24; ++i) {
            const int j = kKeccakPi[i];
            const std::uint64_t next = a[j];
            a[j] = rotl64(t, kKeccakRho[i]);
            t = next;
        }
        for (int y = 0; y < 25; y += 5) {
            // Each new lane depends on the old values of the next two in its row, so the row is
            // copied before it is overwritten.
            std::uint64_t row[5];
            for (int x = 0; x < 5; ++x) row[x] = a[y + x];
            for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= rc;
    }
}

// Lanes are filled from their lowest byte up, whatever the host's byte order: byte 9 lands in lane
// 1, shifted by 8 bits. The block must not exceed the 200 bytes of the state.
void xor_into_state(std::array<std::uint64_t, 25>& state, std::span<const std::uint8_t> block) {
    for (std::size_t i = 0; i < block.size(); ++i)
        state[i / 8] ^= std::uint64_t{block[i]} << (8 * (i % 8));
}

}  // namespace

Shake128::Shake128(std::span<const std::uint8_t> input) {
    // Leaves fewer than kRate bytes, so the padding always has room. An input of exactly kRate
    // bytes is absorbed here and followed by a block of padding alone.
    while (input.size() >= kRate) {
        xor_into_state(state_, input.first(kRate));
        keccak_f1600(state_);
        input = input.subspan(kRate);
    }
    // The last partial block with SHAKE's domain bits (1111) and the pad10*1 end.
    std::array<std::uint8_t, kRate> last{};
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!input.empty()) std::memcpy(last.data(), input.data(), input.size());
    last[input.size()] ^= 0x1F;
    // XOR rather than assignment, because with kRate - 1 bytes left both pad values fall in the
    // same byte, giving 0x9F.
    last[kRate - 1] ^= 0x80;
    xor_into_state(state_, last);
    // Permutes the padded block in and makes the first output ready, so squeeze() can start
    // copying at once.
    next_block();
}

void Shake128::next_block() {
    keccak_f1600(state_);
    for (std::size_t i = 0; i < kRate; ++i)
        block_[i] = static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
    pos_ = 0;
}

// Continues where the previous call stopped: asking for 10 and then 20 bytes yields the same bytes
// as asking for 30. A new block is computed only when more output is wanted and the current one is
// used up.
void Shake128::squeeze(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        if (pos_ == kRate) next_block();
        const std::size_t n = std::min(out.size(), kRate - pos_);
        std::memcpy(out.data(), block_.data() + pos_, n);
        pos_ += n;
        out = out.subspan(n);
    }
}

Result<void> hkdf_sha1(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                       std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    // HKDF can expand to at most 255 blocks of the hash, which for SHA-1's 20 bytes is 5100.
    if (out.size() > 255 * 20) return fail_other("hkdf expand failed");
    struct KdfCtxFree {
        void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
    };
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf_hkdf()));
    if (!ctx) return fail(crypto_error());
    char digest_name[] = "SHA1";
    // An empty salt or info is passed as absent: the library refuses zero-length parameters.
    OSSL_PARAM params[5];
    // n counts the entries in use, so the end marker directly follows the last one. Five slots fit
    // the digest, key, salt, info and marker.
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    if (out.empty()) return Result<void>{};
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail(crypto_error());
    return Result<void>{};
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return Result<void>{};
    // RAND_bytes takes an int length. On an error the contents of out must not be used as random
    // data.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        return fail(crypto_error());
    }
    return Result<void>{};
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0x0F]);
    }
    return s;
}

std::string base64(std::span<const std::uint8_t> bytes, bool url_safe) {
    // Four characters for every started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // The encoder also writes a terminating NUL, which falls on the string's own terminator and is
    // not counted in len.
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                    static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(len));
    // Only the two special characters change and the '=' padding stays: the byte 0xFF gives
    // "/w==", or "_w==" in this form.
    if (url_safe) {
        for (auto& c : out) {
            if (c == '+')
                c = '-';
            else if (c == '/')
                c = '_';
        }
    }
    return out;
}

}  // namespace vintrel::common::crypto
