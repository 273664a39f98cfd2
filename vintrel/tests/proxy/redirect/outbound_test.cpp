#include "proxy/redirect/outbound.h"

#include "app/dns_client.h"
#include "proxy/outbound_setup.h"
#include "proxy/dial_fixtures.h"
#include "support/run_task.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace vintrel::proxy::redirect {
namespace {

namespace asio = boost::asio;

app::SharedDnsClient loopback_dns() {
    config::InternalDns d;
    d.servers = {"127.0.0.1"};
    return *app::new_dns_client(d);
}

Session session_to(const std::string& host, std::uint16_t port) {
    Session s = new_default_session();
    s.destination = *socks_addr_from_host_port(host, port);
    return s;
}

TEST(Redirect, StreamSessionsReachTheTargetWhateverTheDestination) {
    asio::io_context io;
    test::Listener target(io);
    RedirectOutboundStreamHandler h("127.0.0.1", target.addr().port);
    EXPECT_EQ(h.connect_address(),
              ConnectAddress::server(Network::Tcp, "127.0.0.1", target.addr().port));
    auto dns = loopback_dns();
    for (const auto& dest : {session_to("example.test", 443), session_to("192.0.2.7", 80)}) {
        auto run = [&]() -> Task<Result<ProxyStreamPtr>> {
            auto t = co_await connect_stream_outbound(dest, dns, h);
            if (!t) co_return fail(t.error());
            co_return co_await h.handle(dest, nullptr, std::move(*t));
        };
        auto s = test::run_task(io, run());
        ASSERT_TRUE(s) << s.error().message;
    }
    EXPECT_EQ(target.pending(), 2u);

    auto none = test::run_task(io, h.handle(session_to("example.test", 443), nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "invalid input");
}

// An IPv4 client reaches an IPv6 target too: the socket takes the target's family.
class RedirectDatagrams : public ::testing::TestWithParam<const char*> {};

TEST_P(RedirectDatagrams, GoToTheTargetAndRepliesComeFromTheDestination) {
    asio::io_context io;
    const std::string target = GetParam();
    asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address(target), 0));
    const auto port = server.local_endpoint().port();
    RedirectOutboundDatagramHandler h(target, port);
    EXPECT_EQ(h.connect_address(), ConnectAddress::server(Network::Udp, target, port));
    EXPECT_EQ(h.transport_kind(), DatagramTransportKind::OverUdp);
    auto dns = loopback_dns();
    // A domain that spells an IPv4 address is reported as that address.
    auto session = session_to("127.0.0.9", 5353);
    session.source = *SocketAddr::parse("127.0.0.1:40000");
    ASSERT_TRUE(session.destination.is_ip());

    auto run = [&]() -> Task<Result<std::vector<std::string>>> {
        auto t = co_await connect_datagram_outbound(session, dns, h);
        if (!t) co_return fail(t.error());
        auto d = co_await h.handle(session, std::move(*t));
        if (!d) co_return fail(d.error());
        auto [recv, send] = (*d)->split();
        std::vector<std::string> seen;
        for (const char* to : {"198.51.100.1:53", "127.0.0.1:9"}) {
            const Bytes ping{'p', 'i', 'n', 'g'};
            auto n = co_await send->send_to(ping, *SocketAddr::parse(to));
            if (!n) co_return fail(n.error());
            std::uint8_t buf[64];
            asio::ip::udp::endpoint from;
            auto [ec, got] = co_await server.async_receive_from(
                asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return fail_other(ec.message());
            seen.push_back(std::string(buf, buf + got));
            co_await server.async_send_to(asio::buffer("pong", 4), from, asio::use_awaitable);
            std::uint8_t reply[64];
            auto r = co_await recv->recv_from(reply);
            if (!r) co_return fail(r.error());
            seen.push_back(format_socks_addr(r->second));
        }
        co_return seen;
    };
    auto seen = test::run_task(io, run());
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen,
              (std::vector<std::string>{"ping", "127.0.0.9:5353", "ping", "127.0.0.9:5353"}));
}

INSTANTIATE_TEST_SUITE_P(Targets, RedirectDatagrams, ::testing::Values("127.0.0.1", "::1"));

TEST(Redirect, DatagramSideNeedsAnIpAddressAndADatagramTransport) {
    asio::io_context io;
    RedirectOutboundDatagramHandler by_name("localhost", 53);
    auto dns = loopback_dns();
    auto session = session_to("example.test", 53);
    auto run = [&]() -> Task<Result<OutboundDatagramPtr>> {
        auto t = co_await connect_datagram_outbound(session, dns, by_name);
        if (!t) co_return fail(t.error());
        co_return co_await by_name.handle(session, std::move(*t));
    };
    auto named = test::run_task(io, run());
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "parse IpAddr failed: invalid IP address syntax");

    RedirectOutboundDatagramHandler h("::1", 53);
    auto none = test::run_task(io, h.handle(session, std::nullopt));
    auto stream = test::run_task(io, h.handle(session, OutboundTransport(ProxyStreamPtr{})));
    for (const auto* r : {&none, &stream}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message, "invalid input");
    }
}

}  // namespace
}  // namespace vintrel::proxy::redirect
