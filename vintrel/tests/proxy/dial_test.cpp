/*
 * Checks outbound binding and dialling against loopback addresses in three states: listening,
 * closed so that a connect is refused, and listening with a full accept queue so that a connect
 * hangs. The bind tests look at the local address and port left on an open socket; the dial tests
 * go through dial_tcp for one address and dial_addresses for a list. Which addresses were really
 * tried is told by Listener::pending, which empties the queue as it counts, so each count covers
 * the time since the one before.
 */
#include "proxy/dial.h"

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

option::OutboundBind item(const char* text) {
    auto a = option::parse_interface_address(text);
    return a ? option::OutboundBind{*a} : option::OutboundBind{std::string(text)};
}

SocketAddr sa(const char* ip, std::uint16_t port) {
    return SocketAddr(make_address(ip), port);
}

// Goes as far as binding ::1, because a host may open IPv6 sockets and still have no IPv6 loopback
// address.
bool ipv6_loopback_usable() {
    asio::io_context io;
    udp::socket s(io);
    boost::system::error_code ec;
    s.open(udp::v6(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

TEST(OutboundBind, LoopbackRuleAndBindItems) {
    struct Case {
        const char* name;
        SocketAddr reference;
        std::vector<option::OutboundBind> items;
        std::string bound;  // local address after binding, or the error text
    };
    const std::vector<Case> cases = {
        {"any 127/8 target leaves from 127.0.0.1",
         sa("127.8.9.10", 80),
         {item("eth0")},
         "127.0.0.1"},
        {"default items for a public IPv4 target",
         sa("203.0.113.7", 443),
         {item("0.0.0.0"), item("::")},
         "0.0.0.0"},
        {"no item of the family",
         sa("2001:db8::1", 443),
         {item("192.168.1.5")},
         "could not bind to any address or interface"},
        {"an unusable address is passed for the next",
         sa("203.0.113.7", 443),
         {item("10.9.9.9"), item("0.0.0.0")},
         "0.0.0.0"},
        {"an interface name is an error, not a skip",
         sa("203.0.113.7", 443),
         {item("10.9.9.9"), item("eth0")},
         "binding to interface is not supported on this platform"},
        {"items of the other family are skipped",
         sa("203.0.113.7", 443),
         {item("::"), item("0.0.0.0")},
         "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        udp::socket s(io);
        // The family follows the reference, not the items, which is why an item of the other
        // family has to be passed over.
        s.open(c.reference.ip.is_v4() ? udp::v4() : udp::v6());
        auto r = bind_outbound_socket(s, c.reference, c.items);
        // `bound` is compared in both branches, so a bind that succeeds where an error is expected
        // shows up as a mismatch of texts.
        if (r) {
            EXPECT_EQ(s.local_endpoint().address().to_string(), c.bound);
            EXPECT_NE(s.local_endpoint().port(), 0);
        } else {
            EXPECT_EQ(r.error().message, c.bound);
        }
    }
    if (ipv6_loopback_usable()) {
        asio::io_context io;
        tcp::socket s(io);
        s.open(tcp::v6());
        // An interface name would be refused for another target, so success here shows that ::1
        // falls under the loopback rule too.
        const std::vector<option::OutboundBind> only_name = {item("eth0")};
        ASSERT_TRUE(bind_outbound_socket(s, sa("::1", 443), only_name));
        EXPECT_EQ(s.local_endpoint().address().to_string(), "::1");
    }
}

// A TCP socket takes its local port only at connect, when the kernel can pick one that is free
// for that destination; a UDP socket has its port once bound.
TEST(OutboundBind, TcpSocketsTakeTheirPortOnlyWhenTheyConnect) {
    asio::io_context io;
    Listener l(io);
    const std::vector<option::OutboundBind> any = {item("0.0.0.0"), item("::")};
    struct Case {
        const char* name;
        SocketAddr reference;
        // A view only; `any` above owns the items and outlives the loop.
        std::span<const option::OutboundBind> items;
    };
    for (const auto& c :
         {Case{"loopback rule", l.addr(), {}}, Case{"bind items", sa("203.0.113.7", 443), any}}) {
        SCOPED_TRACE(c.name);
        tcp::socket s(io);
        s.open(tcp::v4());
        ASSERT_TRUE(bind_outbound_socket(s, c.reference, c.items));
        // An ordinary bind to port 0 picks a port at once, so a 0 here shows that the choice was
        // put off while the address was already set.
        EXPECT_EQ(s.local_endpoint().port(), 0);
    }
    tcp::socket s(io);
    s.open(tcp::v4());
    ASSERT_TRUE(bind_outbound_socket(s, l.addr(), {}));
    s.connect(l.addr().tcp());
    EXPECT_EQ(s.local_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_NE(s.local_endpoint().port(), 0);
}

TEST(OutboundBind, UdpSocketForALoopbackPeerUsesTheUnspecifiedAddress) {
    asio::io_context io;
    auto bound = test::run_task(io, []() -> Task<std::string> {
        // bind_outbound_socket would put a loopback target on 127.0.0.1. A UDP socket made here
        // has to stay on the unspecified address, from which it can also send to peers outside
        // loopback.
        auto s = co_await new_udp_socket(sa("127.0.0.1", 5353));
        if (!s) co_return s.error().message;
        co_return SocketAddr(s->local_endpoint()).ip.to_string();
    }());
    EXPECT_EQ(bound, "0.0.0.0");
}

// A loopback listener; `stall()` fills its accept queue so that further connects hang (the SYN is
// dropped) instead of being refused.

SocketAddr refused_address(asio::io_context& io) {
    // Listening first obtains a port that was free; after the close nobody answers there, so a
    // connect is refused at once and does not time out.
    Listener l(io);
    auto a = l.addr();
    l.acceptor.close();
    return a;
}

// A listener that never completes a handshake for a new client: its accept queue (of 0, which
// holds one) is full once `filler` is established and never accepted, so further SYNs are dropped.
struct BlackHole {
    explicit BlackHole(asio::io_context& io) : l(io, "127.0.0.1", 0), filler(io) {
        // Returns although nobody accepts: the kernel completes the handshake by itself and parks
        // the connection in the queue, where it takes the only place.
        filler.connect(l.addr().tcp());
    }
    SocketAddr addr() const { return l.addr(); }
    Listener l;
    tcp::socket filler;
};

TEST(Dial, ConnectsWithKeepAliveFromLoopback) {
    asio::io_context io;
    Listener l(io);
    auto s = test::run_task(io, dial_tcp(l.addr(), 2s));
    ASSERT_TRUE(s) << s.error().message;
    // Counted although the listener never accepted during the dial; the connection waits in the
    // queue.
    EXPECT_EQ(l.pending(), 1u);
    auto r = test::run_task(io, dial_tcp(refused_address(io), 2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionRefused);
}

TEST(Dial, AnAddressThatDoesNotAnswerCostsTheTimeOut) {
    asio::io_context io;
    BlackHole hole(io);
    auto start = std::chrono::steady_clock::now();
    auto r = test::run_task(io, dial_tcp(hole.addr(), 300ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    // dial_tcp gives the bare reason; the text "all attempts failed, last error: " is put before
    // it by dial_addresses only.
    EXPECT_EQ(r.error().message, "timed out");
    // 290 rather than 300 leaves room for timer rounding. The wide upper bound shows that the
    // dial's own limit ended the wait and not the kernel's SYN retries, which by default go on for
    // much longer.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 10s);
}

TEST(Dial, AttemptsFollowTheListInBatches) {
    asio::io_context io;
    Listener b(io, "127.0.0.2"), c(io, "127.0.0.3");
    auto refused = refused_address(io);
    // Taken from the end: refused, then b; c is never tried.
    auto r = test::run_task(io, dial_addresses({c.addr(), b.addr(), refused}, policy(1, 2s)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first, b.addr());
    EXPECT_EQ(b.pending(), 1u);
    EXPECT_EQ(c.pending(), 0u);

    // Two at once: the silent address does not hold up the one that answers.
    BlackHole hole(io);
    auto start = std::chrono::steady_clock::now();
    // The first batch is the last two of the list, the hole and b. b answers while the hole hangs,
    // so the call returns well before 5 s, and c, left for a second batch, is not dialled.
    r = test::run_task(io, dial_addresses({c.addr(), b.addr(), hole.addr()}, policy(2, 5s)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, b.addr());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(c.pending(), 0u);

    // One at a time: the silent address costs its time-out, then the next is tried.
    start = std::chrono::steady_clock::now();
    r = test::run_task(io, dial_addresses({b.addr(), hole.addr()}, policy(1, 300ms)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, b.addr());
    // Shows that the hole was tried first and alone: b by itself would have answered almost at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST(Dial, FailuresNameTheLastAttempt) {
    asio::io_context io;
    auto refused = refused_address(io);
    BlackHole hole(io);
    // Batches {hole, refused} then {refused}: the last batch's error is the one reported.
    auto r = test::run_task(io, dial_addresses({refused, refused, hole.addr()}, policy(2, 300ms)));
    ASSERT_FALSE(r);
    // The system's wording for a refusal differs between platforms, so the expected text is built
    // from the error code.
    EXPECT_EQ(r.error().message, "all attempts failed, last error: " +
                                     IoError::from_code(asio::error::connection_refused).message);
    // The hole goes first and times out, then the other address refuses. The message names the
    // refusal, so a later failure replaces an earlier one.
    r = test::run_task(io, dial_addresses({refused, hole.addr()}, policy(1, 300ms)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "all attempts failed, last error: " +
                                     IoError::from_code(asio::error::connection_refused).message);
    // A concurrency of 5 with one address: the batch is cut to what the list holds.
    r = test::run_task(io, dial_addresses({hole.addr()}, policy(5, 300ms)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "all attempts failed, last error: timed out");
    // An empty list makes no attempt and has its own kind and text, so a caller can tell it from a
    // dial that failed.
    r = test::run_task(io, dial_addresses({}, policy(1, 300ms)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "could not resolve to any address");
}

}  // namespace
}  // namespace vintrel::proxy
