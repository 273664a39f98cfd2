// Known answers computed with Python's hmac/hashlib and the `cryptography` package.
#include "proxy/vmess/header.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/crypto.h"
#include "proxy/vmess/peer.h"

namespace vintrel::proxy::vmess {
namespace {

using common::crypto::to_hex;
using test::Scripted;

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Sets only the address and the user id. The other fields keep their defaults, which the tests
// below see as security code 3 and the TCP command.
VMessRequestHeader header_to(SocksAddr address) {
    VMessRequestHeader h;
    h.address = std::move(address);
    h.uuid = *parse_uuid(kUuid);
    return h;
}

SocksAddr ipv4(std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address("127.0.0.1"), port);
}

// The command section back in plain text, under the key and IV of timestamp t.
Bytes decrypt_section(const Bytes& head, std::uint64_t t) {
    // The timestamp is hashed as eight big-endian bytes, so the top byte goes first.
    std::array<std::uint8_t, 8> tb{};
    for (int i = 0; i < 8; ++i) tb[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
    const auto uuid = *parse_uuid(kUuid);
    // The key depends on the user id alone and the IV on the timestamp alone, so a wrong t yields
    // garbage rather than an error.
    const auto key = common::crypto::md5(
        {ConstByteSpan(uuid), common::crypto::text_bytes("c48619fe-8f02-49e0-b9e9-edf763e17e21")});
    const auto iv = common::crypto::md5(
        {ConstByteSpan(tb), ConstByteSpan(tb), ConstByteSpan(tb), ConstByteSpan(tb)});
    auto cfb =
        common::crypto::Aes128Cfb::create(key, iv, common::crypto::Aes128Cfb::Direction::Decrypt);
    // The first 16 bytes are the authentication value, which is sent outside the cipher stream.
    // Feeding them to the cipher would garble the start of the section.
    Bytes section(head.begin() + 16, head.end());
    EXPECT_TRUE(cfb->apply(section));
    return section;
}

TEST(VMessHeader, SessionKeysAndHeaderKnownAnswer) {
    Scripted s{1700000030};
    // Draws are used in script order. These 33 fill the 16-byte body key, the 16-byte body IV and
    // the response header byte, so the last one, 32, is the value expected for response_header.
    for (std::uint8_t i = 0; i < 33; ++i) s.add({i});
    s.add(8, 0);     // U = 0: the timestamp is 30 s before the clock, 1700000000
    s.add({0xF5});   // P = 5 (the low four bits)
    s.add(5, 0xAA);  // the padding
    auto e = s.entropy();
    auto keys = new_vmess_session_keys(e);
    ASSERT_TRUE(keys);
    EXPECT_EQ(to_hex(keys->response_body_key), "1ac1ef01e96caf1be0d329331a4fc2a8");
    EXPECT_EQ(to_hex(keys->response_body_iv), "1bf42e241816ba29ff5f307bb1bc1d16");
    EXPECT_EQ(keys->response_header, 32);

    Bytes head;
    ASSERT_TRUE(encode_vmess_request_header(header_to(ipv4(80)), head, *keys, e));
    // Authentication value (HMAC-MD5 of T under the user id), then the section encrypted under
    // key b50d916ac0cec067981af8e5f38a758f and IV 7a29d7bdc972aaefb1f54e5205589e78.
    EXPECT_EQ(
        to_hex(head),
        "cb4c98431253a6f41d16adc57e6d355018e026f9ae24387cf561291b8e3b96a0a6c8d48ae69a545a387b71"
        "40c9e98662b6f68d1994d5397ee27f4b3d4ebd6c9e8c8a4f18d1bf");
    // 65 is 16 for the authentication value, 38 fixed bytes, 7 for port, type and IPv4 address,
    // and 4 for the checksum; the 5 are the padding.
    EXPECT_EQ(head.size(), 65u + 5);
    // The checksum covers the plain section and is encrypted with it.
    const Bytes plain = decrypt_section(head, 1700000000);
    // The checksum is the last four bytes, after the padding, so the sum runs over the padding
    // too.
    const std::size_t body = plain.size() - 4;
    const std::uint32_t sum = fnv1a32(ConstByteSpan(plain).first(body));
    EXPECT_EQ(to_hex(ConstByteSpan(plain).subspan(body)),
              to_hex(std::array<std::uint8_t, 4>{
                  static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
                  static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)}));

    // Empty input leaves the FNV-1a starting value untouched.
    EXPECT_EQ(fnv1a32({}), 0x811C9DC5u);
    const std::string_view foobar = "foobar";
    EXPECT_EQ(fnv1a32(common::crypto::text_bytes(foobar)), 0xBF9CF968u);
}

TEST(VMessHeader, TimestampWindowPaddingAndLengths) {
    // One key set made from its own script serves all the cases, so each case's script begins
    // directly with the timestamp draw.
    const auto keys = [] {
        Scripted k;
        k.add(33, 7);
        auto e = k.entropy();
        return *new_vmess_session_keys(e);
    }();
    // The timestamp is the clock minus 30 plus U modulo 60. With the clock at 1700000030, both 59
    // and 60059 give 1700000059, and 0 gives 1700000000. The lengths follow from the address: IPv6
    // takes 2 + 1 + 16 bytes, so 16 + 38 + 19 + 4 = 77, while a domain adds a length byte, so 255
    // characters take 2 + 1 + 1 + 255 = 259.
    struct Case {
        std::uint64_t u;  // the 64-bit draw
        std::uint8_t p;   // the padding draw
        SocksAddr address;
        std::uint64_t t;     // the timestamp it must give
        std::size_t length;  // of the whole header
        std::uint8_t type;   // of the port-first address layout
    } cases[] = {
        {59, 0x10, ipv4(443), 1700000059, 65, 1},  // U = 59: 29 s after; P = 0 (high bits ignored)
        {60 * 1000 + 59, 0, SocketAddr(boost::asio::ip::make_address("::1"), 53), 1700000059, 77,
         3},
        {0, 15, SocksAddr::domain_unchecked(std::string(255, 'd'), 80), 1700000000,
         16 + 38 + 259 + 15 + 4, 2},
    };
    for (const auto& c : cases) {
        Scripted s{1700000030};
        // The draw is read with its top byte first: 60059 is 0xEA9B, so the last two bytes added
        // are 0xEA and 0x9B.
        for (int i = 7; i >= 0; --i) s.add({static_cast<std::uint8_t>(c.u >> (8 * i))});
        s.add({c.p});
        // Enough padding for the largest P, 15; a case with a smaller P leaves the rest unread.
        s.add(15, 0xEE);
        auto e = s.entropy();
        Bytes head;
        ASSERT_TRUE(encode_vmess_request_header(header_to(c.address), head, keys, e));
        EXPECT_EQ(head.size(), c.length);
        std::array<std::uint8_t, 8> tb{};
        for (int i = 0; i < 8; ++i) tb[i] = static_cast<std::uint8_t>(c.t >> (56 - 8 * i));
        const auto uuid = *parse_uuid(kUuid);
        // The value is keyed by the user id over the timestamp bytes, so a match proves the
        // timestamp before it is used to decrypt the section.
        EXPECT_EQ(to_hex(ConstByteSpan(head).first(16)),
                  to_hex(common::crypto::hmac_md5(uuid, tb)));
        const Bytes plain = decrypt_section(head, c.t);
        EXPECT_EQ(plain[0], 1);  // version
        EXPECT_EQ(to_hex(ConstByteSpan(plain).subspan(1, 16)),
                  to_hex(keys.request_body_iv));  // IV first
        EXPECT_EQ(to_hex(ConstByteSpan(plain).subspan(17, 16)), to_hex(keys.request_body_key));
        EXPECT_EQ(plain[33], keys.response_header);
        EXPECT_EQ(plain[34], 0x0D);
        // The padding length sits in the high four bits and the security code in the low four: P =
        // 15 gives 0xF3, P = 0 gives 0x03.
        EXPECT_EQ(plain[35], ((c.p & 0x0F) << 4) | 3);
        EXPECT_EQ(plain[36], 0);
        EXPECT_EQ(plain[37], kVMessCommandTcp);
        // Port 443 is 0x01BB, so the two bytes are 0x01 and 0xBB.
        EXPECT_EQ(plain[38] << 8 | plain[39], c.address.port());  // port first
        EXPECT_EQ(plain[40], c.type);
        const std::size_t body = plain.size() - 4;
        const std::uint32_t sum = fnv1a32(ConstByteSpan(plain).first(body));
        // The top byte is widened to unsigned first: promoted to int, a value of 0x80 or more
        // would not fit after a shift by 24.
        EXPECT_EQ(std::uint32_t(plain[body]) << 24 | plain[body + 1] << 16 | plain[body + 2] << 8 |
                      plain[body + 3],
                  sum);
    }
}

TEST(VMessHeader, ClockBeforeEpochAndBrokenRandomSourceFail) {
    Scripted s{std::nullopt};
    // The keys take 33 of these 64 draws and need no clock. Enough are left that the header can
    // fail only for want of a time, and a failed encode leaves the output empty.
    s.add(64, 1);
    auto e = s.entropy();
    const auto keys = *new_vmess_session_keys(e);
    Bytes head;
    auto r = encode_vmess_request_header(header_to(ipv4(1)), head, keys, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid system time");
    EXPECT_TRUE(head.empty());

    Scripted broken{1700000000};
    broken.broken = true;
    auto be = broken.entropy();
    auto k = new_vmess_session_keys(be);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message, "crypto error");
    // Uses the keys from the working source, so that the encoder gets as far as its own draw and
    // fails there.
    auto h = encode_vmess_request_header(header_to(ipv4(1)), head, keys, be);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "crypto error");

    // The system sources give working keys and headers: two connections' headers differ after
    // the authentication value (their keys do, whether or not their timestamps coincide).
    const auto k1 = new_vmess_session_keys(), k2 = new_vmess_session_keys();
    ASSERT_TRUE(k1 && k2);
    Bytes a, b;
    ASSERT_TRUE(encode_vmess_request_header(header_to(ipv4(1)), a, *k1));
    ASSERT_TRUE(encode_vmess_request_header(header_to(ipv4(1)), b, *k2));
    // These 32 bytes hold the encrypted version, the IV and the first 15 key bytes. They stop
    // short of the address, which both headers share.
    EXPECT_NE(to_hex(ConstByteSpan(a).subspan(16, 32)), to_hex(ConstByteSpan(b).subspan(16, 32)));
}

TEST(VMessHeader, UuidFormsAndErrorsThatNeverQuoteTheId) {
    const std::string want = "b831381d63244d53ad4f8cda48b30811";
    // Upper case, missing hyphens and braces all lead to the same 16 bytes. The braced form is
    // accepted although it is 38 characters long.
    for (std::string_view ok : {kUuid, std::string_view("B831381D-6324-4D53-AD4F-8CDA48B30811"),
                                std::string_view("b831381d63244d53ad4f8cda48b30811"),
                                std::string_view("{b831381d-6324-4d53-ad4f-8cda48b30811}")}) {
        auto u = parse_uuid(ok);
        ASSERT_TRUE(u) << ok;
        EXPECT_EQ(to_hex(*u), want);
    }
    // Positions in the messages count from 1: the z at index 35 is reported as 36, and the
    // underscore at index 8 as 9.
    struct Case {
        std::string_view text;
        std::string error;
    } cases[] = {
        {"", "invalid length: expected 32 or 36 characters, found 0"},
        {"secret-id", "invalid length: expected 32 or 36 characters, found 9"},
        {"b831381d-6324-4d53-ad4f-8cda48b3081z", "invalid character at position 36"},
        {"b831381d_6324-4d53-ad4f-8cda48b30811", "invalid group separator at position 9"},
    };
    for (const auto& c : cases) {
        auto u = parse_uuid(c.text);
        ASSERT_FALSE(u) << c.text;
        EXPECT_EQ(u.error().message, c.error);
    }
    EXPECT_EQ(*vmess_security_code("aes-128-gcm"), kVMessSecurityAes128Gcm);
    // Both ChaCha20 spellings map to one code.
    EXPECT_EQ(*vmess_security_code("chacha20-poly1305"), kVMessSecurityChacha20Poly1305);
    EXPECT_EQ(*vmess_security_code("chacha20-ietf-poly1305"), kVMessSecurityChacha20Poly1305);
    EXPECT_EQ(vmess_security_code("aes-256-gcm").error().message,
              "unsupported cipher: aes-256-gcm");
}

}  // namespace
}  // namespace vintrel::proxy::vmess
