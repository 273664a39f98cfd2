// The AEAD helpers the encrypted protocols share: the table of cipher names, and AeadCipher, a
// key bound to its own nonce sequence. Shadowsocks uses the counter form (a 12-byte little-endian
// counter created as twelve 0xFF bytes and advanced before every seal or open, so the first nonce
// is zero); VMess binds the same kind of key to a VMessNonce and seals with its own nonces.
//
//   auto alg = lookup_aead_algorithm("aes-256-gcm");
//   auto c = new_aead_cipher(*alg, subkey, Bytes(12, 0xFF));
//   aead_seal(*c, buf);              // buf grows by the 16-byte tag
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/crypto.h"
#include "common/error.h"
#include "common/proxy_stream.h"

namespace vintrel::common {

using crypto::AeadAlgorithm;
using crypto::kAeadNonceLen;
using crypto::kAeadTagLen;

// The one cipher-name table: "chacha20-poly1305", "chacha20-ietf-poly1305", "aes-256-gcm",
// "aes-128-gcm", compared byte for byte. Anything else: "unsupported cipher: " + name.
Result<AeadAlgorithm> lookup_aead_algorithm(std::string_view name);

// The VMess body nonce: the 16-byte direction IV and a 16-bit counter that starts at 0xFFFF, so
// the first chunk uses counter 0.
struct VMessNonce {
    std::array<std::uint8_t, 16> iv{};
    std::uint16_t counter = 0xFFFF;
};
// Advances the counter (wrapping), writes it big-endian into IV bytes 0 and 1 and returns IV
// bytes 0 to 11.
std::array<std::uint8_t, kAeadNonceLen> next_vmess_nonce(VMessNonce& nonce);

struct AeadCipher {
    crypto::AeadKey key;
    std::variant<Bytes, VMessNonce> nonce;
};

// The key must have the algorithm's length, else "new unbound key failed: " and the reason.
Result<AeadCipher> new_aead_cipher(AeadAlgorithm algorithm, ConstByteSpan key, Bytes initial_nonce);
Result<AeadCipher> new_vmess_aead_cipher(AeadAlgorithm algorithm, ConstByteSpan key,
                                         VMessNonce nonce);

// Adds one to the little-endian counter; a carry out of the last byte is dropped.
void advance_counter_nonce(Bytes& nonce);

// Counter form only. Advance the nonce first (so a failed operation still uses one up), then:
// seal encrypts all of buf and appends the tag ("encrypt failed: " + reason);
Result<void> aead_seal(AeadCipher& cipher, Bytes& buf);
// seal_in_place encrypts buf's first size - 16 bytes and writes the tag into its last 16;
Result<void> aead_seal_in_place(AeadCipher& cipher, ByteSpan buf);
// open checks the tag in buf's last 16 bytes and decrypts the rest in place. Its error text is
// never shown: every caller replaces it.
Result<void> aead_open(AeadCipher& cipher, ByteSpan buf);

}  // namespace vintrel::common
