#include "proxy/socks/outbound/datagram.h"

#include "common/race.h"
#include "proxy/socks/fakes.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/as_tuple.hpp>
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
    const auto client_ep = sock.local_endpoint();
    auto [control, server_side] = test::make_memory_pipe(ctx.get_executor(), 64);
    auto [recv, send] = SocksOutboundDatagram(std::move(control), std::move(sock)).split();

    auto body = [&, peer = std::move(server_side)]() mutable -> Task<void> {
        auto n = co_await send->send_to(test::bytes("ab"), SocksAddr::domain_unchecked("example.com", 53));
        EXPECT_TRUE(n && *n == 2);
        Bytes got(256);
        udp::endpoint from;
        auto [ec, len] = co_await relay.async_receive_from(asio::buffer(got), from, asio::as_tuple(asio::use_awaitable));
        got.resize(len);
        Bytes want = hex("00 00 00 03 0B");
        for (char c : std::string("example.com")) want.push_back(static_cast<std::uint8_t>(c));
        EXPECT_EQ(got, test::concat(want, hex("00 35 61 62")));

        co_await relay.async_send_to(asio::buffer(hex("00 00 00 01 08 08 08 08 00 35 78 79")), client_ep,
                                     asio::use_awaitable);
        Bytes buf(2048);
        auto r = co_await recv->recv_from(buf);
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->first), test::bytes("xy"));
            EXPECT_EQ(r->second, SocksAddr(test::sa("8.8.8.8:53")));
        }
        co_await relay.async_send_to(asio::buffer(hex("00 00 01 01 08 08 08 08 00 35 78")), client_ep,
                                     asio::use_awaitable);
        r = co_await recv->recv_from(buf);
        EXPECT_EQ(r ? std::string("ok") : r.error().message, "Invalid fragment id: 1");

        // Closing and dropping the send half leaves the association (and its control connection) up.
        EXPECT_TRUE(co_await send->close());
        send.reset();
        std::uint8_t b[1];
        auto still_open = co_await common::with_timeout(peer->read(b), std::chrono::milliseconds(200), "open");
        EXPECT_TRUE(!still_open && still_open.error().kind == ErrorKind::TimedOut);

        recv.reset();  // the last half: the control connection closes
        auto closed = co_await common::with_timeout(peer->read(b), std::chrono::seconds(10), "closed");
        EXPECT_TRUE(closed && *closed == 0);
    };
    test::run_task(ctx, body());
}

}  // namespace
