/*
 * Exercises the client side of SOCKS5 UDP over loopback sockets. The first test splits a datagram
 * directly, with an in-memory pipe as its control connection, and checks the framing both ways.
 * The other two run the handler against a small TCP server, which is spawned on the same executor
 * as the client so the two coroutines take turns. End of stream on the control connection is the
 * sign that an association is over, so the tests keep hold of its far end and read from it last.
 */
#include "proxy/socks/outbound/datagram.h"

#include "app/dns_client.h"
#include "common/tcp_stream.h"

#include "common/race.h"
#include "proxy/socks/fakes.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

using namespace vintrel;
using namespace vintrel::proxy::socks::outbound;
using vintrel::test::hex;
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

TEST(SocksOutboundDatagram, FramesToTheRelayAndLivesWhileEitherHalfIsHeld) {
    asio::io_context ctx;
    udp::socket relay(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket sock(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock.connect(relay.local_endpoint());
    // Taken before the socket is moved away, because the relay needs it as the destination of its
    // replies.
    const auto client_ep = sock.local_endpoint();
    auto [control, server_side] = test::make_memory_pipe(ctx.get_executor(), 64);
    auto [recv, send] = SocksOutboundDatagram(std::move(control), std::move(sock)).split();

    auto body = [&, peer = std::move(server_side)]() mutable -> Task<void> {
        auto n = co_await send->send_to(test::bytes("ab"),
                                        SocksAddr::domain_unchecked("example.com", 53));
        // The count covers the payload only: 2, although the datagram on the wire is 20 bytes (5
        // of header, 11 of name, 2 of port, 2 of payload).
        EXPECT_TRUE(n && *n == 2);
        Bytes got(256);
        udp::endpoint from;
        auto [ec, len] = co_await relay.async_receive_from(asio::buffer(got), from,
                                                           asio::as_tuple(asio::use_awaitable));
        got.resize(len);
        // Two reserved bytes, fragment 0, address type 3 (domain) and the name's length, 0B for
        // 11. The port follows the name, 00 35 for 53.
        Bytes want = hex("00 00 00 03 0B");
        for (char c : std::string("example.com")) want.push_back(static_cast<std::uint8_t>(c));
        EXPECT_EQ(got, test::concat(want, hex("00 35 61 62")));

        // The temporary from hex lives until the whole co_await expression ends, so the buffer
        // stays valid during the send.
        co_await relay.async_send_to(asio::buffer(hex("00 00 00 01 08 08 08 08 00 35 78 79")),
                                     client_ep, asio::use_awaitable);
        Bytes buf(2048);
        auto r = co_await recv->recv_from(buf);
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->first), test::bytes("xy"));
            // The source comes from the header (08 08 08 08, 00 35), not from the loopback relay
            // that really sent the datagram.
            EXPECT_EQ(r->second, SocksAddr(test::sa("8.8.8.8:53")));
        }
        // The third byte is the fragment number. A non-zero one surfaces as an error from
        // recv_from instead of being dropped silently.
        co_await relay.async_send_to(asio::buffer(hex("00 00 01 01 08 08 08 08 00 35 78")),
                                     client_ep, asio::use_awaitable);
        r = co_await recv->recv_from(buf);
        EXPECT_EQ(r ? std::string("ok") : r.error().message, "Invalid fragment id: 1");

        // Closing and dropping the send half leaves the association (and its control connection) up.
        EXPECT_TRUE(co_await send->close());
        send.reset();
        std::uint8_t b[1];
        auto still_open =
            co_await common::with_timeout(peer->read(b), std::chrono::milliseconds(200), "open");
        // A closed connection would give a successful read of 0 bytes, so only a timeout shows it
        // is still up.
        EXPECT_TRUE(!still_open && still_open.error().kind == ErrorKind::TimedOut);

        recv.reset();  // the last half: the control connection closes
        auto closed =
            co_await common::with_timeout(peer->read(b), std::chrono::seconds(10), "closed");
        EXPECT_TRUE(closed && *closed == 0);
    };
    test::run_task(ctx, body());
}

// A loopback SOCKS5 server that answers one UDP ASSOCIATE with `relay_reply` (its bound address
// bytes) and records what the client sent.
struct FakeServer {
    asio::ip::tcp::acceptor acceptor;
    Bytes greeting, request;
    // Port 0 lets the system pick a free port, and listening starts here, so a client may connect
    // before the accept is issued.
    explicit FakeServer(asio::io_context& ctx)
        : acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    ProxyStreamPtr control;  // set once the exchange is done

    // Starts serving at once, beside the caller.
    void start(const asio::any_io_executor& ex, Bytes method_reply, Bytes reply) {
        asio::co_spawn(
            ex,
            [this, m = std::move(method_reply), r = std::move(reply)]() -> Task<void> {
                control = co_await serve(m, r);
            },
            asio::detached);
    }

    Task<ProxyStreamPtr> serve(Bytes method_reply, Bytes reply) {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        auto s = std::make_unique<common::TcpStream>(std::move(sock));
        greeting.resize(3);
        co_await read_exact(*s, greeting);
        co_await write_all(*s, method_reply);
        // The second byte is the chosen method. Anything but 0 ends the exchange here, leaving
        // request empty and reply unsent.
        if (method_reply[1] != 0) co_return s;
        // Four header bytes, an IPv4 address and a port; a longer address form would not fit this
        // count.
        request.resize(10);
        co_await read_exact(*s, request);
        co_await write_all(*s, reply);
        co_return s;
    }
};

TEST(SocksOutboundDatagram, AssociatesWithoutCredentialsAndTakesAnUnspecifiedRelayAsTheServer) {
    asio::io_context ctx;
    FakeServer server(ctx);
    udp::socket relay(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto rp = relay.local_endpoint().port();
    SocksOutboundDatagramHandler h("127.0.0.1", server.port(),
                                   common::make_locked<app::DnsClient>());
    EXPECT_EQ(h.connect_address(),
              proxy::ConnectAddress::server(Network::Udp, "127.0.0.1", server.port()));
    EXPECT_EQ(h.transport_kind(), proxy::DatagramTransportKind::OverUdp);

    auto body = [&]() -> Task<void> {
        Session session = new_default_session();
        session.source = test::sa("127.0.0.1:40000");
        // The reply names 0.0.0.0: the relay is on the server's own address.
        Bytes reply = hex("05 00 00 01 00 00 00 00");
        // The port goes high byte first: 40001 is sent as 9C 41.
        reply.push_back(static_cast<std::uint8_t>(rp >> 8));
        reply.push_back(static_cast<std::uint8_t>(rp));
        // Must come before handle, which would otherwise wait for a method reply that nobody
        // sends.
        server.start(co_await asio::this_coro::executor, hex("05 00"), reply);
        auto d = co_await h.handle(session, std::nullopt);
        auto control = std::move(server.control);
        EXPECT_TRUE(d);
        // A plain co_return, since the ASSERT macros use return, which a coroutine does not allow.
        if (!d) co_return;
        EXPECT_EQ(server.greeting, hex("05 01 00"));
        EXPECT_EQ(server.request, hex("05 03 00 01 00 00 00 00 00 00"));

        auto [recv, send] = (*d)->split();
        EXPECT_TRUE(co_await send->send_to(test::bytes("hi"), SocksAddr(test::sa("192.0.2.1:7"))));
        Bytes got(64);
        udp::endpoint from;
        // Arrival here shows that the unspecified address was replaced by the server's while the
        // port from the reply was kept.
        auto n = co_await relay.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
        got.resize(n);
        EXPECT_EQ(got, hex("00 00 00 01 C0 00 02 01 00 07 68 69"));

        recv.reset();
        send.reset();  // the association ends with its control connection
        std::uint8_t b[1];
        auto end = co_await common::with_timeout(control->read(b), std::chrono::seconds(10), "eof");
        EXPECT_TRUE(end && *end == 0);
    };
    test::run_task(ctx, body());
}

TEST(SocksOutboundDatagram, AServerDemandingCredentialsFailsTheAssociation) {
    asio::io_context ctx;
    FakeServer server(ctx);
    SocksOutboundDatagramHandler h("127.0.0.1", server.port(),
                                   common::make_locked<app::DnsClient>());
    auto body = [&]() -> Task<void> {
        // FF refuses every offered method, so the empty second reply is never used.
        server.start(co_await asio::this_coro::executor, hex("05 FF"), {});
        auto d = co_await h.handle(new_default_session(), std::nullopt);
        EXPECT_FALSE(d);
        EXPECT_EQ(d ? std::string("ok") : d.error().message, "No acceptable methods");
    };
    test::run_task(ctx, body());
}

}  // namespace
