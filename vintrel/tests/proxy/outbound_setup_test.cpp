#include "proxy/outbound_setup.h"

#include "app/dns_client.h"
#include "common/resolver.h"
#include "proxy/datagram.h"
#include "proxy/dial_fixtures.h"
#include "support/run_task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace vintrel::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::Listener;
using test::policy;

SocketAddr sa(const char* ip, std::uint16_t port) {
    return SocketAddr(make_address(ip), port);
}

TEST(Dial, DialOrderArrangement) {
    std::vector<asio::ip::address> ips = {make_address("10.0.0.1"), make_address("10.0.0.2"),
                                          make_address("10.0.0.3")};
    auto ordered = common::arrange_dial_order(ips, 443, option::DialOrder::Ordered);
    EXPECT_EQ(ordered,
              (common::DialList{sa("10.0.0.3", 443), sa("10.0.0.2", 443), sa("10.0.0.1", 443)}));
    for (int i = 0; i < 20; ++i) {
        auto partial = common::arrange_dial_order(ips, 443, option::DialOrder::PartialRandom);
        ASSERT_EQ(partial.size(), 3u);
        EXPECT_EQ(partial.back(), sa("10.0.0.1", 443));
        auto random = common::arrange_dial_order(ips, 443, option::DialOrder::Random);
        std::sort(random.begin(), random.end(), [](auto& a, auto& b) { return a.ip < b.ip; });
        EXPECT_EQ(random, (common::DialList{sa("10.0.0.1", 443), sa("10.0.0.2", 443),
                                            sa("10.0.0.3", 443)}));
    }
    EXPECT_TRUE(common::arrange_dial_order({}, 1, option::DialOrder::PartialRandom).empty());
}

app::SharedDnsClient dns_with_hosts(std::map<std::string, config::InternalDnsIps> hosts = {}) {
    config::InternalDns d;
    d.servers = {"127.0.0.1"};
    d.hosts = std::move(hosts);
    return *app::new_dns_client(d);
}

TEST(ConnectTcpToHost, PromotesTheAddressThatWorked) {
    asio::io_context io;
    Listener live(io, "127.0.0.3");
    auto port = live.addr().port;
    // Nothing listens on this port of another loopback address: refused at once.
    auto dead_ip = "127.0.0.4";
    auto dns = dns_with_hosts({{"multi.test", config::InternalDnsIps{{dead_ip, "127.0.0.3"}}}});
    auto s = test::run_task(io, connect_tcp_to_host(dns, "multi.test", port, policy(1, 2s)));
    ASSERT_TRUE(s) << s.error().message;
    auto ips = test::run_task(io, app::direct_lookup(dns, "multi.test"));
    ASSERT_TRUE(ips);
    EXPECT_EQ(*ips,
              (std::vector<asio::ip::address>{make_address("127.0.0.3"), make_address(dead_ip)}));

    auto lit = test::run_task(io, connect_tcp_to_host(dns, "127.0.0.3", port, policy(1, 2s)));
    EXPECT_TRUE(lit);
    auto bad = test::run_task(io, connect_tcp_to_host(dns, "unknown.test", port, policy(1, 2s)));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().message.starts_with("resolve address failed: lookup unknown.test failed: "))
        << bad.error().message;
}

// A handler that answers a fixed connect address and hands back what it is given.
struct Asks final : OutboundStreamHandler, OutboundDatagramHandler {
    explicit Asks(ConnectAddress a) : a(std::move(a)) {}
    ConnectAddress connect_address() const override { return a; }
    DatagramTransportKind transport_kind() const override { return DatagramTransportKind::OverUdp; }
    Task<Result<ProxyStreamPtr>> handle(const Session&, ProxyStream*,
                                        ProxyStreamPtr t) const override {
        co_return t;
    }
    Task<Result<OutboundDatagramPtr>> handle(const Session&,
                                             std::optional<OutboundTransport>) const override {
        co_return fail_other("unused");
    }
    ConnectAddress a;
};

TEST(ConnectOutbound, StreamSideDialsWhatItsAddressAsks) {
    asio::io_context io;
    Listener l(io);
    auto dns = dns_with_hosts();
    Session s = new_default_session();
    s.destination = l.addr();
    auto port = l.addr().port;
    auto run = [&](ConnectAddress a) {
        return test::run_task(io, connect_stream_outbound(
                                      s, dns, static_cast<const OutboundStreamHandler&>(Asks(a))));
    };
    auto dest = run(ConnectAddress::destination());
    ASSERT_TRUE(dest);
    EXPECT_TRUE(*dest);
    auto server = run(ConnectAddress::server(Network::Tcp, "127.0.0.1", port));
    ASSERT_TRUE(server);
    EXPECT_TRUE(*server);
    for (auto a : {ConnectAddress::server(Network::Udp, "127.0.0.1", port),
                   ConnectAddress::chained(), ConnectAddress::none()}) {
        auto r = run(a);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    EXPECT_EQ(l.pending(), 2u);

    OutboundHandler no_stream("x", LogColor{}, nullptr, nullptr);
    auto missing = test::run_task(io, connect_stream_outbound(s, dns, no_stream));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no tcp handler");
    auto missing_udp = test::run_task(io, connect_datagram_outbound(s, dns, no_stream));
    ASSERT_FALSE(missing_udp);
    EXPECT_EQ(missing_udp.error().message, "no udp handler");
}

TEST(ConnectOutbound, DatagramSideOpensASocketOrAStream) {
    asio::io_context io;
    Listener l(io);
    auto dns = dns_with_hosts();
    // A UDP echo peer: replies seem to come from the session's domain destination.
    udp::socket echo(io, udp::endpoint(make_address("127.0.0.1"), 0));
    Session s = new_default_session();
    s.source = sa("127.0.0.1", 40000);
    s.destination = SocksAddr::domain_unchecked("dns.test", 53);
    auto run = [&](ConnectAddress a) {
        return test::run_task(
            io, connect_datagram_outbound(s, dns,
                                          static_cast<const OutboundDatagramHandler&>(Asks(a))));
    };

    auto t = run(ConnectAddress::destination());
    ASSERT_TRUE(t && *t);
    auto [recv, send] = std::get<OutboundDatagramPtr>(**t)->split();
    auto got = test::run_task(io, [&]() -> Task<Result<std::pair<std::size_t, SocksAddr>>> {
        const std::uint8_t ping[] = {'p'};
        auto n = co_await send->send_to(ping, SocketAddr(echo.local_endpoint()));
        if (!n) co_return fail(n.error());
        std::uint8_t buf[16];
        udp::endpoint from;
        auto m = echo.receive_from(asio::buffer(buf), from);
        echo.send_to(asio::buffer(buf, m), from);
        co_await send->close();
        std::uint8_t rb[16];
        co_return co_await recv->recv_from(rb);
    }());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->second, SocksAddr::domain_unchecked("dns.test", 53));

    s.destination = sa("127.0.0.1", 53);
    auto server_udp = run(ConnectAddress::server(Network::Udp, "198.51.100.1", 53));
    ASSERT_TRUE(server_udp && *server_udp);
    EXPECT_TRUE(std::holds_alternative<OutboundDatagramPtr>(**server_udp));
    auto server_tcp = run(ConnectAddress::server(Network::Tcp, "127.0.0.1", l.addr().port));
    ASSERT_TRUE(server_tcp && *server_tcp);
    EXPECT_TRUE(std::holds_alternative<ProxyStreamPtr>(**server_tcp));
    auto chained = run(ConnectAddress::chained());
    ASSERT_TRUE(chained);
    EXPECT_FALSE(*chained);
}

}  // namespace
}  // namespace vintrel::proxy
