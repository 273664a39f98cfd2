/*
 * Plays the server side of SOCKS5 from scripted byte chunks and checks the exact bytes the client
 * code writes, along with the error text it reports. The stream tests run a client call to
 * completion over a ScriptedStream, then compare what was written with the expected wire bytes, so
 * a failure also shows how far the exchange got. The UDP frame test works on plain buffers without
 * a stream. The last test sends the same handshake through the outbound handler, which takes over
 * the transport and gives it back as the tunnel.
 */
#include "proxy/socks/client.h"
#include "proxy/socks/outbound/stream.h"
#include "proxy/socks/udp_frame.h"

#include "proxy/socks/fakes.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace vintrel;
using namespace vintrel::proxy::socks;
using vintrel::test::hex;

namespace {

// Builds the CONNECT request: version 5, command 1, reserved 0, address type 3, the name length
// 0x0B = 11, the name, then the port high byte first. 0x01 0xBB is 1 * 256 + 187 = 443.
Bytes domain_connect_request() {
    Bytes req = hex("05 01 00 03 0B");
    for (char ch : std::string("example.com")) req.push_back(static_cast<std::uint8_t>(ch));
    req.push_back(0x01);
    req.push_back(0xBB);
    return req;
}

// Must name the same host and port as domain_connect_request(), because the tests pass this to the
// client and expect those bytes on the wire.
const SocksAddr kDomainTarget = SocksAddr::domain_unchecked("example.com", 443);

struct ClientCase {
    const char* name;
    std::optional<Credentials> auth;
    std::deque<Bytes> server;  // what the server sends, chunk by chunk
    // For a failing case this holds what went out before the failure, so it also proves that
    // nothing was sent afterwards.
    Bytes written;             // what the client must send
    const char* error;         // "" for success
};

TEST(SocksClient, ConnectHandshakesByteForByte) {
    const Bytes ok_reply = hex("05 00 00 01 00 00 00 00 00 00");
    const ClientCase cases[] = {
        {"no credentials: name travels as type 3",
         std::nullopt,
         {hex("05 00"), ok_reply},
         test::concat(hex("05 01 00"), domain_connect_request()),
         ""},
        {"credentials offered, server picks none: none sent",
         Credentials{"u", "p"},
         {hex("05 00"), ok_reply},
         test::concat(hex("05 02 00 02"), domain_connect_request()),
         ""},
        {"password sub-negotiation",
         Credentials{"user", "pw"},
         {hex("05 02"), hex("01 00"), ok_reply},
         test::concat(test::concat(hex("05 02 00 02"), hex("01 04 75 73 65 72 02 70 77")),
                      domain_connect_request()),
         ""},
        {"wrong password",
         Credentials{"user", "xx"},
         {hex("05 02"), hex("01 01")},
         test::concat(hex("05 02 00 02"), hex("01 04 75 73 65 72 02 78 78")),
         "Invalid authentication status: 1"},
        {"bad sub-negotiation version",
         Credentials{"u", "p"},
         {hex("05 02"), hex("05 00")},
         test::concat(hex("05 02 00 02"), hex("01 01 75 01 70")),
         "Invalid authentication version of subnegotiation: 5"},
        {"no acceptable method",
         std::nullopt,
         {hex("05 FF")},
         hex("05 01 00"),
         "No acceptable methods"},
        {"method not offered",
         std::nullopt,
         {hex("05 02")},
         hex("05 01 00"),
         "Invalid authentication method: 2"},
        {"socks4 server",
         std::nullopt,
         {hex("04 00")},
         hex("05 01 00"),
         "SOCKS version is 4 when 5 is expected"},
        {"garbage version",
         std::nullopt,
         {hex("48 54")},
         hex("05 01 00"),
         "Invalid SOCKS version: 72"},
        {"refused",
         std::nullopt,
         {hex("05 00"), hex("05 05 00 01 00 00 00 00 00 00")},
         test::concat(hex("05 01 00"), domain_connect_request()),
         "Unsuccessful reply: 5"},
        {"bad reserved byte",
         std::nullopt,
         {hex("05 00"), hex("05 00 01 01 00 00 00 00 00 00")},
         test::concat(hex("05 01 00"), domain_connect_request()),
         "Invalid reserved bytes: 1"},
        {"bad address type",
         std::nullopt,
         {hex("05 00"), hex("05 00 00 09")},
         test::concat(hex("05 01 00"), domain_connect_request()),
         "Invalid address type: 9"},
        {"user name too long",
         Credentials{std::string(256, 'u'), "p"},
         {},
         {},
         "username length is more than 255 bytes"},
    };
    // Every case gets its own io_context and stream, so unread script or written bytes can't leak
    // into the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ctx;
        test::ScriptedStream s(c.server);
        auto r = test::run_task(ctx, client_connect(s, kDomainTarget, c.auth));
        // Checked before the outcome and for failures too. With the wrong password, for instance,
        // the bytes end after the sub-negotiation and no CONNECT request follows.
        EXPECT_EQ(s.written(), c.written);
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            // Has to be fatal, since the next line reads an error that only a failed result holds.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// The method choice, the reply and the first tunnel bytes arrive in one chunk. The handshake owns
// the first 12 bytes, up to port 00 50, and a client that read a larger block would swallow
// "HELLO".
TEST(SocksClient, ConnectLeavesTunnelBytesUnread) {
    boost::asio::io_context ctx;
    // A domain bound address in the reply is read field by field; "HELLO" is the tunnel's.
    test::ScriptedStream s(
        {test::concat(hex("05 00 05 00 00 03 03 61 62 63 00 50"), test::bytes("HELLO"))});
    auto r =
        test::run_task(ctx, client_connect(s, SocksAddr(test::sa("192.0.2.1:80")), std::nullopt));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(s.written(), hex("05 01 00 05 01 00 01 C0 00 02 01 00 50"));
    std::uint8_t buf[16];
    auto n = test::run_task(ctx, s.read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "HELLO");
}

TEST(SocksClient, UdpAssociateAsksForAnyAddressWithoutCredentials) {
    boost::asio::io_context ctx;
    test::ScriptedStream s({hex("05 00"), hex("05 00 00 01 7F 00 00 01 1F 90")});
    auto r = test::run_task(ctx, client_udp_associate(s));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, SocksAddr(test::sa("127.0.0.1:8080")));
    EXPECT_EQ(s.written(), hex("05 01 00 05 03 00 01 00 00 00 00 00 00"));
}

TEST(SocksUdpFrame, RelayFramesAreCheckedStrictly) {
    Bytes out;
    write_udp_frame(SocksAddr::domain_unchecked("ab", 53), hex("01 02"), out);
    EXPECT_EQ(out, hex("00 00 00 03 02 61 62 00 35 01 02"));
    auto f = parse_relay_udp_frame(out);
    ASSERT_TRUE(f);
    // Three leading bytes, one type byte, one length byte, two for "ab" and two for the port make
    // 9, which is also the index where the payload 01 02 starts.
    EXPECT_EQ(f->header_len, 9u);
    EXPECT_EQ(f->address, SocksAddr::domain_unchecked("ab", 53));

    // A name that is an IP literal keeps its wire length even though the value becomes an IP.
    auto lit = parse_client_udp_frame(hex("00 00 00 03 07 31 2E 32 2E 33 2E 34 00 35 EE"));
    ASSERT_TRUE(lit);
    EXPECT_EQ(lit->header_len, 14u);

    struct Bad {
        const char* frame;
        const char* error;
    };
    // The first three frames break one field each: reserved bytes, fragment id, address type. The
    // last two are cut off, one inside the address and one before the fixed part is complete. The
    // reserved pair 00 01 is reported as the single number 1.
    for (const Bad& b :
         {Bad{"00 01 00 01 7F 00 00 01 00 35", "Invalid reserved bytes: 1"},
          Bad{"00 00 02 01 7F 00 00 01 00 35", "Invalid fragment id: 2"},
          Bad{"00 00 00 05 7F 00 00 01 00 35", "Invalid address type: 5"},
          Bad{"00 00 00 01 7F 00", "insufficient bytes"}, Bad{"00 00", "insufficient bytes"}}) {
        SCOPED_TRACE(b.frame);
        auto r = parse_relay_udp_frame(hex(b.frame));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.error);
    }
}

TEST(SocksOutboundStream, NeedsATransportAndReportsTheServersRefusal) {
    boost::asio::io_context ctx;
    outbound::SocksOutboundStreamHandler h("127.0.0.1", 1080, "", "secret");
    EXPECT_EQ(h.connect_address(), proxy::ConnectAddress::server(Network::Tcp, "127.0.0.1", 1080));
    Session session = new_default_session();
    session.destination = kDomainTarget;

    // The third argument is the transport. Without one the handler reports an error, as it has no
    // way to open a connection here.
    auto none = test::run_task(ctx, h.handle(session, nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "invalid input");

    // A password without a user name is never offered.
    auto ok = std::make_unique<test::ScriptedStream>(
        std::deque<Bytes>{hex("05 00"), hex("05 00 00 01 00 00 00 00 00 00")});
    // Kept for the checks below, because the move hands ownership to the handler. It is valid only
    // while r holds the stream, so it must not be used once r is assigned again.
    auto* raw = ok.get();
    auto r = test::run_task(ctx, h.handle(session, nullptr, std::move(ok)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->get(), raw);  // the same connection carries the tunnel
    EXPECT_EQ(raw->written(), test::concat(hex("05 01 00"), domain_connect_request()));

    auto refused = std::make_unique<test::ScriptedStream>(
        std::deque<Bytes>{hex("05 00"), hex("05 02 00 01 00 00 00 00 00 00")});
    r = test::run_task(ctx, h.handle(session, nullptr, std::move(refused)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message, "Unsuccessful reply: 2");

    // The script stops after one byte of the two-byte method choice. The handler reports this as
    // Other, the same kind as a refusal, so callers can't tell the two apart by kind.
    auto eof = std::make_unique<test::ScriptedStream>(std::deque<Bytes>{hex("05")});
    r = test::run_task(ctx, h.handle(session, nullptr, std::move(eof)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
}

}  // namespace
