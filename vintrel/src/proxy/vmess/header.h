// The VMess request header (the legacy form: HMAC-MD5 authentication and an AES-128-CFB command
// section) and the per-connection body keys it carries.
//
//   auto keys = new_vmess_session_keys();
//   Bytes head;
//   encode_vmess_request_header(header, head, *keys);   // then one write-all before any body byte
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/proxy_stream.h"
#include "session.h"

namespace vintrel::proxy::vmess {

using VMessUuid = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kVMessCommandTcp = 1;
inline constexpr std::uint8_t kVMessCommandUdp = 2;
// Chunk stream, chunk length masking and chunk padding; never connection reuse.
inline constexpr std::uint8_t kVMessOption = 0x0D;
// A datagram association's chunks carry no padding: the standard server writes each reply as one
// chunk into a 2 KiB buffer and drops the reply when payload, tag and padding do not fit it, so
// padding would lose about every other datagram near 2,000 bytes. Chunk stream and masking only.
inline constexpr std::uint8_t kVMessDatagramOption = 0x05;
inline constexpr std::uint8_t kVMessSecurityAes128Gcm = 3;
inline constexpr std::uint8_t kVMessSecurityChacha20Poly1305 = 4;

struct VMessRequestHeader {
    SocksAddr address;
    VMessUuid uuid{};
    std::uint8_t version = 1;
    std::uint8_t command = kVMessCommandTcp;
    std::uint8_t option = kVMessOption;
    std::uint8_t security = kVMessSecurityAes128Gcm;
};

struct VMessSessionKeys {
    std::array<std::uint8_t, 16> request_body_key{};
    std::array<std::uint8_t, 16> request_body_iv{};
    std::array<std::uint8_t, 16> response_body_key{};  // MD5 of request_body_key
    std::array<std::uint8_t, 16> response_body_iv{};   // MD5 of request_body_iv
    std::uint8_t response_header = 0;                  // the server echoes it first
};

// Where a header's time and randomness come from; tests replace both to fix the layout.
struct VMessEntropy {
    // Whole seconds since the Unix epoch; nothing for a clock set before it.
    std::function<std::optional<std::uint64_t>()> now_seconds;
    // Fills the span from a strong generator; an error fails the session.
    std::function<Result<void>(ByteSpan)> random;

    // The system clock and the crypto module's generator.
    static const VMessEntropy& system();
};

// 33 random bytes: the request key, the request IV and the response header byte; the response
// key and IV are their MD5 digests. A failing random source: "crypto error".
Result<VMessSessionKeys> new_vmess_session_keys(
    const VMessEntropy& entropy = VMessEntropy::system());

// Appends the whole header to `out` (empty on entry): the 16-byte authentication value of the
// timestamp, then the encrypted command section. A clock before 1970: "invalid system time",
// with nothing appended.
Result<void> encode_vmess_request_header(const VMessRequestHeader& header, Bytes& out,
                                         const VMessSessionKeys& keys,
                                         const VMessEntropy& entropy = VMessEntropy::system());

// FNV-1a, 32 bits (offset basis 0x811C9DC5, prime 0x01000193).
std::uint32_t fnv1a32(ConstByteSpan data);

// The 36-character form with hyphens, the 32 hex digits without them, or either in braces. The
// error never quotes the text: the user id is a credential.
Result<VMessUuid> parse_uuid(std::string_view text);

// "aes-128-gcm" → 3, "chacha20-poly1305" and "chacha20-ietf-poly1305" → 4, anything else
// "unsupported cipher: " + the name.
Result<std::uint8_t> vmess_security_code(std::string_view security);

}  // namespace vintrel::proxy::vmess
