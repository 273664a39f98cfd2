/*
 * Makes the key material of one connection, serialises the encrypted request header that opens it,
 * and parses the user id and cipher name from text. A caller draws the session keys first and
 * hands them to the header encoder, which writes the request key, the request IV and the response
 * byte into the command section. Time and randomness both come in through VMessEntropy, so fixed
 * sources give reproducible bytes.
 */
#include "proxy/vmess/header.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/crypto.h"

namespace vintrel::proxy::vmess {

namespace crypto = common::crypto;

namespace {

// The published constant the command key is derived with.
constexpr std::string_view kCommandKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

IoError crypto_error() {
    return IoError::other("crypto error");
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// Returns -1 for a character that is no hex digit, which parse_uuid turns into its error; 'c' and
// 'C' both give 12.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const VMessEntropy& VMessEntropy::system() {
    // Built once, on the first call, and alive until the program ends, so the default arguments
    // can bind to it by reference.
    static const VMessEntropy e{
        []() -> std::optional<std::uint64_t> {
            const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
            // A negative count would wrap to a huge value in the cast below.
            if (s < 0) return std::nullopt;
            return static_cast<std::uint64_t>(s);
        },
        [](ByteSpan out) { return crypto::random_bytes(out); },
    };
    return e;
}

Result<VMessSessionKeys> new_vmess_session_keys(const VMessEntropy& entropy) {
    // One draw covers everything: bytes 0 to 15 are the key, 16 to 31 the IV, 32 the response
    // byte.
    std::array<std::uint8_t, 33> r{};
    if (!entropy.random(r)) return fail(crypto_error());
    VMessSessionKeys k;
    std::memcpy(k.request_body_key.data(), r.data(), 16);
    std::memcpy(k.request_body_iv.data(), r.data() + 16, 16);
    k.response_header = r[32];
    k.response_body_key = crypto::md5(k.request_body_key);
    k.response_body_iv = crypto::md5(k.request_body_iv);
    return k;
}

// The XOR comes before the multiplication, which wraps modulo 2^32; empty input returns the offset
// basis.
std::uint32_t fnv1a32(ConstByteSpan data) {
    std::uint32_t h = 0x811C9DC5u;
    for (auto b : data) {
        h ^= b;
        h *= 0x01000193u;
    }
    return h;
}

// Entropy is drawn in a fixed order: eight bytes for the time offset, one for the padding length,
// then the padding itself. A scripted source must supply them so. Later failures clear the whole
// of `out`, not just what was appended.
Result<void> encode_vmess_request_header(const VMessRequestHeader& header, Bytes& out,
                                         const VMessSessionKeys& keys,
                                         const VMessEntropy& entropy) {
    const auto now = entropy.now_seconds();
    if (!now) return fail_other("invalid system time");

    // T lies from 30 s before to 29 s after the clock: U is uniform over 0..59. The modulo bias
    // of a 64-bit draw is far below anything observable.
    std::array<std::uint8_t, 8> draw{};
    if (!entropy.random(draw)) return fail(crypto_error());
    std::uint64_t u = 0;
    for (auto b : draw) u = (u << 8) | b;
    // With the clock at 1000, a remainder of 0 gives 970 and 59 gives 1029.
    const std::uint64_t t = *now + (u % 60) - 30;
    std::array<std::uint8_t, 8> t_be{};
    put_be64(t_be.data(), t);

    std::uint8_t p_draw = 0;
    if (!entropy.random(ByteSpan(&p_draw, 1))) return fail(crypto_error());
    // Four bits, so 0 to 15: the length shares a byte with the security code below.
    const std::size_t padding = p_draw & 0x0F;

    // The timestamp itself is not sent; the server finds it by trying times near its own clock.
    const auto auth = crypto::hmac_md5(header.uuid, t_be);
    out.insert(out.end(), auth.begin(), auth.end());

    // From here on the bytes are summed and encrypted; the authentication value before them stays
    // as it is.
    const std::size_t section = out.size();
    out.push_back(header.version);
    out.insert(out.end(), keys.request_body_iv.begin(), keys.request_body_iv.end());
    out.insert(out.end(), keys.request_body_key.begin(), keys.request_body_key.end());
    out.push_back(keys.response_header);
    out.push_back(header.option);
    // Padding 5 with security 3 gives 0x53.
    out.push_back(static_cast<std::uint8_t>((padding << 4) | (header.security & 0x0F)));
    out.push_back(0);
    out.push_back(header.command);
    write_socks_addr(header.address, out, SocksAddrWireForm::PortFirst);
    if (padding > 0) {
        const std::size_t at = out.size();
        out.resize(at + padding);
        if (!entropy.random(ByteSpan(out).subspan(at))) {
            out.clear();
            return fail(crypto_error());
        }
    }
    // The sum covers the plain bytes from version to padding and is appended big-endian before
    // encryption, so it is encrypted too.
    const std::uint32_t sum = fnv1a32(ConstByteSpan(out).subspan(section));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(sum >> shift));

    const auto key = crypto::md5({ConstByteSpan(header.uuid), crypto::text_bytes(kCommandKeySalt)});
    // The IV must come from the same timestamp that was authenticated above, or the server could
    // not decrypt the section.
    const auto iv = crypto::md5(
        {ConstByteSpan(t_be), ConstByteSpan(t_be), ConstByteSpan(t_be), ConstByteSpan(t_be)});
    auto cfb = crypto::Aes128Cfb::create(key, iv, crypto::Aes128Cfb::Direction::Encrypt);
    if (!cfb || !cfb->apply(ByteSpan(out).subspan(section))) {
        out.clear();
        return fail(crypto_error());
    }
    return Result<void>{};
}

Result<VMessUuid> parse_uuid(std::string_view text) {
    std::string_view s = text;
    // Braces go before the length is measured, so error positions count from the character after
    // the opening one.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    const bool hyphens = s.size() == 36;
    if (!hyphens && s.size() != 32) {
        return fail_other(
            fmt::format("invalid length: expected 32 or 36 characters, found {}", s.size()));
    }
    VMessUuid out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-')
                return fail_other(fmt::format("invalid group separator at position {}", i + 1));
            continue;
        }
        const int d = hex_digit(s[i]);
        // The position only: the character itself would be part of the credential.
        if (d < 0) return fail_other(fmt::format("invalid character at position {}", i + 1));
        // The first digit of a pair fills the high half: "a7" gives 0xA0, then 0xA7. Both accepted
        // lengths hold 32 digits, so n / 2 stays below 16.
        out[n / 2] = static_cast<std::uint8_t>(out[n / 2] | (d << (n % 2 == 0 ? 4 : 0)));
        ++n;
    }
    return out;
}

Result<std::uint8_t> vmess_security_code(std::string_view security) {
    if (security == "aes-128-gcm") return kVMessSecurityAes128Gcm;
    if (security == "chacha20-poly1305" || security == "chacha20-ietf-poly1305")
        return kVMessSecurityChacha20Poly1305;
    return fail_other("unsupported cipher: " + std::string(security));
}

}  // namespace vintrel::proxy::vmess
