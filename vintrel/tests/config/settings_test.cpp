/*
 * Checks how settings messages turn into protobuf-style wire bytes and back. Encoded output is
 * compared as hex, and decoding is fed hand-written bytes, so a changed field number or wire type
 * shows up even where a round trip would still pass. Decoding is lenient about layout but returns
 * an error naming the message type when the bytes are malformed.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

namespace vintrel::config {
namespace {

using namespace std::string_literals;

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable matters: a signed char of 0x80 or more would shift to a negative
    // index into digits.
    for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

TEST(ConfigSettings, WireDetails) {
    EXPECT_EQ(encode_settings(settings::InternalFailOverOutboundSettings{}), "");
    auto empty = decode_settings<settings::InternalTrojanOutboundSettings>("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->port(), 0u);

    // A negative int32 is a ten-byte varint; auto (field 9) is written after it.
    settings::InternalTunInboundSettings tun;
    tun.set_fd(-1);
    tun.set_auto_(true);
    // Tag 08 is field 1 as a varint. The sign-extended -1 fills nine ff bytes and a final 01, and
    // 48 is 9 << 3.
    EXPECT_EQ(hex(encode_settings(tun)),
              "08ffffffffffffffffff01"
              "4801");

    settings::InternalShadowsocksOutboundSettings ss;
    EXPECT_EQ(encode_settings(ss), "");
    ss.set_prefix("");
    // The prefix tracks presence, so an empty one is still written: 2a is field 5,
    // length-delimited, and 00 its length.
    EXPECT_EQ(hex(encode_settings(ss)), "2a00");
    auto back = decode_settings<settings::InternalShadowsocksOutboundSettings>("\x2a\x00"s);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->has_prefix());
    EXPECT_FALSE(decode_settings<settings::InternalShadowsocksOutboundSettings>("")->has_prefix());

    settings::InternalTlsOutboundSettings tls;
    tls.set_server_name("a");
    tls.set_insecure(false);
    EXPECT_EQ(hex(encode_settings(tls)), "0a0161");
}

TEST(ConfigSettings, SharedLayoutsAndLenientDecoding) {
    settings::InternalSocksOutboundSettings socks;
    socks.set_address("h");
    socks.set_port(1);
    socks.set_username("u");
    socks.set_password("p");
    // Both messages use the same field numbers and wire types, so username lands in uuid and
    // password in security.
    auto vm = decode_settings<settings::InternalVMessOutboundSettings>(encode_settings(socks));
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->uuid(), "u");
    EXPECT_EQ(vm->security(), "p");

    // A map entry with a key and no value; then an undeclared field 15.
    auto ws = decode_settings<settings::InternalWebSocketOutboundSettings>(
        "\x12\x03\x0a\x01k"
        "\x7a\x01z"s);
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->headers().count("k"), 1u);
    EXPECT_EQ(ws->headers().at("k"), "");

    // A later singular field replaces the earlier one; fields may come in any order.
    auto tr = decode_settings<settings::InternalTrojanOutboundSettings>(
        "\x10\x05\x0a\x01"
        "a\x10\x06"s);
    ASSERT_TRUE(tr);
    // The bytes are port 5, address "a", then port 6.
    EXPECT_EQ(tr->port(), 6u);
    EXPECT_EQ(tr->address(), "a");
}

TEST(ConfigSettings, MalformedInputIsAnError) {
    // Adjacent literals are split because a hex escape swallows every hex digit after it: "\x05ab"
    // would be one escape. The s suffix keeps embedded zero bytes.
    const std::string cases[] = {
        "\x0a\x05"
        "ab"s,                                                // length beyond the input
        "\x10"s,                                              // truncated varint
        "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,  // varint longer than 64 bits
        "\x0f\x00"s,                                          // wire type 7 does not exist
        "\x1a\x02\xc3\x28"s,                                  // password not UTF-8
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(hex(bytes));
        auto r = decode_settings<settings::InternalTrojanOutboundSettings>(bytes);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("InternalTrojanOutboundSettings"), std::string::npos)
            << r.error().message;
    }
    // The framing is valid here. c3 opens a two-byte sequence that 28 cannot continue, so only the
    // text check fails.
    auto utf8 = decode_settings<settings::InternalTrojanOutboundSettings>("\x1a\x02\xc3\x28"s);
    EXPECT_NE(utf8.error().message.find("UTF-8"), std::string::npos) << utf8.error().message;
}

}  // namespace
}  // namespace vintrel::config
