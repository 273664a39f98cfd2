/*
 * Puts the plain UDP datagram types over real loopback sockets: a bound socket is moved into an
 * inbound or outbound datagram, split into a receive and a send half, and checked from a second
 * socket that plays the peer. The halves run as coroutines on the test's own io_context or through
 * their non-waiting tries, while the peer uses blocking calls. This does not deadlock on one
 * thread, because loopback datagrams wait in the kernel's queue. Addresses and descriptors are
 * read before the move, since the datagram owns the socket afterwards.
 */
#include "proxy/datagram.h"

#include "support/run_task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <poll.h>

namespace vintrel::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;

SocketAddr sa(const char* ip, std::uint16_t port) {
    return SocketAddr(make_address(ip), port);
}

TEST(PlainDatagram, OnlyIpv4MappedSendersBecomeIpv4) {
    EXPECT_EQ(unmap_ipv4(sa("::ffff:192.0.2.1", 53)), sa("192.0.2.1", 53));
    EXPECT_EQ(unmap_ipv4(sa("::1", 53)), sa("::1", 53));
    EXPECT_EQ(unmap_ipv4(sa("::", 53)), sa("::", 53));
    EXPECT_EQ(unmap_ipv4(sa("2001:db8::1", 53)), sa("2001:db8::1", 53));
    EXPECT_EQ(unmap_ipv4(sa("192.0.2.1", 53)), sa("192.0.2.1", 53));
}

TEST(PlainDatagram, InboundHalvesKeepTheClientAddressAsReceived) {
    asio::io_context io;
    udp::socket listener(io, udp::endpoint(make_address("127.0.0.1"), 0));
    // Port 0 let the kernel choose, so the real address has to be read here, before `listener`
    // gives its socket away.
    auto listen_addr = SocketAddr(listener.local_endpoint());
    udp::socket client(io, udp::endpoint(make_address("127.0.0.1"), 0));
    auto client_addr = SocketAddr(client.local_endpoint());
    PlainInboundDatagram d(std::move(listener));
    auto [recv, send] = d.split();
    auto reply = test::run_task(io, [&]() -> Task<std::string> {
        // Sent before anything awaits it: the bound socket queues the datagram, and the receive
        // below finds it there.
        client.send_to(asio::buffer("hi", 2), listen_addr.udp());
        std::uint8_t buf[16];
        auto p = co_await recv->recv_from(buf);
        if (!p) co_return "recv failed";
        EXPECT_EQ(p->len, 2u);
        EXPECT_EQ(p->source, (DatagramSource{client_addr, std::nullopt}));
        // The inbound half has no target address to report for a datagram, so it gives the
        // unspecified address with port 0.
        EXPECT_EQ(p->destination, SocksAddr(sa("0.0.0.0", 0)));
        // Closing the send half leaves the socket to both halves.
        EXPECT_TRUE(co_await send->close());
        const std::uint8_t out[] = {'y', 'o'};
        // The third argument decides where the reply goes. The second is a name under .test, which
        // does not resolve in public DNS, so a reply that arrives shows that the name was not
        // looked up.
        auto n = co_await send->send_to(out, SocksAddr::domain_unchecked("ignored.test", 1),
                                        p->source.source_addr);
        if (!n) co_return "send failed";
        char rb[16];
        udp::endpoint from;
        // Blocks the only thread, which works because the reply is already queued on the client's
        // socket once send_to has succeeded.
        auto m = client.receive_from(asio::buffer(rb), from);
        co_return std::string(rb, m);
    }());
    EXPECT_EQ(reply, "yo");
}

TEST(PlainDatagram, DatagramsLargerThanTheBufferAreDroppedNotCut) {
    // Every receive half of the engine (listener, NAT session sockets, SOCKS5 relays) receives
    // through udp_receive_from; the listener's half stands for them here.
    asio::io_context io;
    udp::socket listener(io, udp::endpoint(make_address("127.0.0.1"), 0));
    auto listen_at = listener.local_endpoint();
    udp::socket client(io, udp::endpoint(make_address("127.0.0.1"), 0));
    PlainInboundDatagram d(std::move(listener));
    auto [recv, send] = d.split();
    // Two datagrams exceed the 16-byte buffer, one by a single byte, then one fits exactly and one
    // is smaller. If the large ones were cut, the two receives below would give {16, 16} and not
    // {16, 1}.
    for (std::size_t len : {17u, 4096u, 16u, 1u})
        client.send_to(asio::buffer(Bytes(len, 'x')), listen_at);
    auto lengths = test::run_task(io, [&]() -> Task<std::vector<std::size_t>> {
        std::vector<std::size_t> out;
        std::uint8_t buf[16];
        // Two receives for four datagrams: the oversized ones must be passed over inside
        // recv_from, without a result of their own.
        for (int i = 0; i < 2; ++i) {
            auto p = co_await recv->recv_from(buf);
            if (!p) break;
            out.push_back(p->len);
        }
        co_return out;
    }());
    EXPECT_EQ(lengths, (std::vector<std::size_t>{16, 1}));
}

TEST(PlainDatagram, OutboundHalvesReportIpv4FormsAndRefuseNames) {
    asio::io_context io;
    udp::socket v6(io);
    boost::system::error_code ec;
    v6.open(udp::v6(), ec);
    // Has to come before bind, after which the option can no longer be changed. With it off, one
    // IPv6 socket also takes IPv4 peers, seen as ::ffff:a.b.c.d.
    if (!ec) v6.set_option(asio::ip::v6_only(false), ec);
    if (!ec) v6.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (ec) GTEST_SKIP() << "no dual-stack socket here: " << ec.message();
    auto port = v6.local_endpoint().port();
    udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    PlainOutboundDatagram d(std::move(v6));
    auto [recv, send] = d.split();
    auto from = test::run_task(io, [&]() -> Task<std::string> {
        peer.send_to(asio::buffer("r", 1), udp::endpoint(make_address("127.0.0.1"), port));
        std::uint8_t buf[8];
        auto r = co_await recv->recv_from(buf);
        if (!r) co_return r.error().message;
        const std::uint8_t q[] = {'q'};
        // This datagram was built from a socket alone, with no DNS client, so a name cannot become
        // an address and the send has to fail.
        auto named = co_await send->send_to(q, SocksAddr::domain_unchecked("dns.test", 53));
        EXPECT_FALSE(named);
        co_return format_socks_addr(r->second);
    }());
    EXPECT_EQ(from, SocketAddr(peer.local_endpoint()).to_string());
}

// The tries answer at once: a datagram that is there, none when there is none, one larger than
// the buffer dropped as recv_from drops it; a send to a name, which needs a look-up, is left to
// send_to; an IPv4 target of a dual-stack socket goes at its mapped address.
TEST(PlainDatagram, TriesAnswerAtOnceAndDropWhatIsTooLarge) {
    asio::io_context io;
    udp::socket listener(io, udp::endpoint(make_address("127.0.0.1"), 0));
    const auto listen_at = listener.local_endpoint();
    // Kept for poll() below; moving the socket into `d` does not change its descriptor.
    const int fd = listener.native_handle();
    udp::socket client(io, udp::endpoint(make_address("127.0.0.1"), 0));
    const auto client_addr = SocketAddr(client.local_endpoint());
    PlainInboundDatagram d(std::move(listener));
    auto [recv, send] = d.split();
    std::uint8_t buf[16];
    // The outer optional is empty when the call would have to wait; the inner result tells success
    // from a real error.
    EXPECT_FALSE(recv->try_recv_from(buf));
    for (std::size_t len : {17u, 4096u, 16u, 1u})
        client.send_to(asio::buffer(Bytes(len, 'x')), listen_at);
    std::vector<std::size_t> lengths;
    // A readable socket may hold nothing but an oversized datagram, which the try drops, so one
    // wake-up can yield no length. The loop then polls again; the 100 rounds and the 5 s for each
    // poll bound the wait if a datagram is lost.
    for (int i = 0; i < 100 && lengths.size() < 2; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        while (auto got = recv->try_recv_from(buf)) {
            ASSERT_TRUE(*got) << (*got).error().error.message;
            EXPECT_EQ((*got)->source, (DatagramSource{client_addr, std::nullopt}));
            lengths.push_back((*got)->len);
        }
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{16, 1}));
    EXPECT_FALSE(recv->try_recv_from(buf));

    const std::uint8_t out[] = {'y', 'o'};
    auto sent = send->try_send_to(out, SocksAddr::domain_unchecked("ignored.test", 1), client_addr);
    // The first test says that the send did not have to wait, the second that it succeeded.
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, 2u);
    char rb[16];
    udp::endpoint from;
    EXPECT_EQ(client.receive_from(asio::buffer(rb), from), 2u);

    udp::socket v6(io);
    boost::system::error_code ec;
    v6.open(udp::v6(), ec);
    if (!ec) v6.set_option(asio::ip::v6_only(false), ec);
    if (!ec) v6.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (ec) GTEST_SKIP() << "no dual-stack socket here: " << ec.message();
    UdpOutboundDatagram o(std::move(v6), std::nullopt, nullptr);
    auto [orecv, osend] = o.split();
    EXPECT_FALSE(osend->try_send_to(out, SocksAddr::domain_unchecked("dns.test", 53)));
    auto mapped = osend->try_send_to(out, SocksAddr(client_addr));
    ASSERT_TRUE(mapped && *mapped) << (mapped ? (*mapped).error().message : "would wait");
    EXPECT_EQ(client.receive_from(asio::buffer(rb), from), 2u);
}

}  // namespace
}  // namespace vintrel::proxy
