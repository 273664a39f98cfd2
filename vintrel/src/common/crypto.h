// The engine's cryptographic primitives, on OpenSSL 3's EVP interface: AEAD keys (AES-GCM and
// ChaCha20-Poly1305), AES-128-CFB, MD5, HMAC-MD5, SHA-1, SHA-224, HKDF-SHA1, a SHAKE128 reader,
// random bytes and base64. Algorithms are fetched from the provider once per process and reused;
// errors never carry OpenSSL's own texts except where a caller asks for them.
//
//   auto key = crypto::AeadKey::create(crypto::AeadAlgorithm::Aes256Gcm, key_bytes);
//   key->seal(nonce, {}, text, tag);           // in place; tag receives 16 bytes
//   if (!key->open(nonce, {}, text, tag)) ...  // false: authentication failed
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace vintrel::common::crypto {

// The bytes of a text (a password, a label) as the primitives take them.
inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

enum class AeadAlgorithm : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

constexpr std::size_t aead_key_len(AeadAlgorithm a) {
    return a == AeadAlgorithm::Aes128Gcm ? 16 : 32;
}
std::string_view aead_algorithm_name(AeadAlgorithm a);  // "AES-128-GCM", ...

// One AEAD key with its own cipher context: the key schedule is computed once, and every seal or
// open only sets the nonce. A key seals or opens in place; it belongs to one task at a time (one
// per stream direction). Switching between sealing and opening on one key costs a re-key, which
// no protocol does on its hot path.
class AeadKey {
public:
    // The key must be exactly aead_key_len(algorithm) bytes: otherwise "wrong key length"
    // (kind invalid input). A failing context set-up: "crypto error".
    static Result<AeadKey> create(AeadAlgorithm algorithm, std::span<const std::uint8_t> key);

    AeadKey(AeadKey&&) noexcept;
    AeadKey& operator=(AeadKey&&) noexcept;
    ~AeadKey();

    AeadAlgorithm algorithm() const { return algorithm_; }
    // A second context under the same key, for another thread: one context is never used by
    // two threads at once.
    Result<AeadKey> duplicate() const;

    // Encrypts `text` in place and writes the 16-byte tag to `tag`. The nonce must be 12 bytes.
    // false: the library refused (nonce length, a text above INT_MAX bytes).
    bool seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> text, std::span<std::uint8_t, kAeadTagLen> tag);
    // Checks `tag` over `text` and decrypts it in place. false: authentication failed (then
    // `text` holds garbage) or the nonce is not 12 bytes.
    bool open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> text, std::span<const std::uint8_t, kAeadTagLen> tag);

private:
    enum class Mode : std::uint8_t { None, Seal, Open };
    AeadKey(AeadAlgorithm algorithm, evp_cipher_ctx_st* ctx, std::span<const std::uint8_t> key);
    bool prepare(Mode mode, std::span<const std::uint8_t> nonce);

    AeadAlgorithm algorithm_;
    evp_cipher_ctx_st* ctx_;
    Mode mode_ = Mode::None;
    // Kept only to re-key the context when it changes between sealing and opening.
    std::array<std::uint8_t, 32> key_{};
};

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha224Digest = std::array<std::uint8_t, 28>;

// Digests of one buffer, or of several joined (`md5({a, b})` is MD5 of a followed by b). They
// cannot fail on a working library; a broken one is a programming error and throws.
Md5Digest md5(std::span<const std::uint8_t> data);
Md5Digest md5(std::initializer_list<std::span<const std::uint8_t>> parts);
Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha224Digest sha224(std::span<const std::uint8_t> data);

// HMAC-MD5 (RFC 2104) of `data` under `key`; cannot fail on a working library.
Md5Digest hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// AES-128 in CFB mode with full 128-bit feedback, as one continuous stream: successive calls
// go on where the last one stopped (a partial block's key stream is kept for the next call).
class Aes128Cfb {
public:
    enum class Direction : std::uint8_t { Encrypt, Decrypt };
    // Key and IV are 16 bytes each: otherwise "wrong key length" (kind invalid input).
    static Result<Aes128Cfb> create(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv, Direction direction);

    Aes128Cfb(Aes128Cfb&&) noexcept;
    Aes128Cfb& operator=(Aes128Cfb&&) noexcept;
    ~Aes128Cfb();

    // Encrypts or decrypts `data` in place. false: the library refused.
    bool apply(std::span<std::uint8_t> data);

private:
    explicit Aes128Cfb(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
    evp_cipher_ctx_st* ctx_;
};

// A SHAKE128 (FIPS 202) output reader: absorbs its input once, then squeezes the output stream
// in any steps, one 168-byte block at a time. Our own Keccak sponge: OpenSSL 3.0 can only
// produce an XOF's output in one call, which would make a stream's cost grow with its length.
class Shake128 {
public:
    static constexpr std::size_t kRate = 168;
    explicit Shake128(std::span<const std::uint8_t> input);
    // The next out.size() bytes of the output stream.
    void squeeze(std::span<std::uint8_t> out);

private:
    // Permutes the state and copies its first kRate bytes into block_.
    void next_block();
    std::array<std::uint64_t, 25> state_{};
    std::array<std::uint8_t, kRate> block_{};
    std::size_t pos_ = 0;  // of block_: the next output byte
};

// HKDF (RFC 5869) with SHA-1, extract and expand, into `out`. More than 255 * 20 bytes:
// "hkdf expand failed" (kind other).
Result<void> hkdf_sha1(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                       std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Fills `out` from OpenSSL's DRBG (seeded from the operating system's entropy and reseeded by
// it). A failing random source is "crypto error" (kind other): a caller never falls back to
// predictable bytes.
Result<void> random_bytes(std::span<std::uint8_t> out);

// Lower-case hex of bytes ("a1b2..."), for digests that protocols send as text.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Base64 with "=" padding (RFC 4648): the standard alphabet, or with `url_safe` the URL and file
// name alphabet of its section 5 ("-" and "_" for "+" and "/").
std::string base64(std::span<const std::uint8_t> bytes, bool url_safe = false);

}  // namespace vintrel::common::crypto
