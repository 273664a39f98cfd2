/*
 * Sets the direct and drop outbounds side by side, first through the set-up functions, which dial
 * and then call the handler, and then by calling the handlers alone. Direct gives back the
 * transport that it was handed and refuses a missing one or one of the wrong kind; drop fails with
 * "dropped" in each case. The fate of a transport is read from a listener's queue in the first
 * test and from the flag of a Watched stream in the other two.
 */
#include "proxy/direct/datagram.h"
#include "proxy/direct/stream.h"
#include "proxy/drop/datagram.h"
#include "proxy/drop/stream.h"

#include "proxy/dial_fixtures.h"
#include "proxy/outbound_setup.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vintrel::proxy {
namespace {

// Tells whether it is still alive, so a test can see that a handler released (closed) it.
struct Watched final : ProxyStream {
    // The flag belongs to the test and has to outlive the stream, because the destructor still
    // writes through the reference.
    explicit Watched(bool& alive) : alive(alive) { alive = true; }
    ~Watched() override { alive = false; }
    Task<Result<std::size_t>> read(ByteSpan) override { co_return std::size_t{0}; }
    Task<Result<std::size_t>> write(ConstByteSpan b) override { co_return b.size(); }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    bool& alive;
};

struct NullDatagram final : OutboundDatagram {
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override {
        // Two null halves, which is enough where the datagram is only passed along and nobody uses
        // it.
        return {};
    }
};

// What the connect addresses are for: the set-up road dials the session's destination for direct
// and opens a datagram socket for its datagram side; for drop it dials nothing and fails.
TEST(DirectDropOutbound, TheSetUpRoadDialsTheDestinationForDirectAndNothingForDrop) {
    boost::asio::io_context io;
    test::Listener destination(io);
    const auto dns = test::loopback_dns();
    Session s = new_default_session();
    s.destination = SocksAddr(destination.addr());
    const auto deadline = std::chrono::seconds(30);
    ProxyStreamPtr client;

    auto direct = test::run_task(
        io, setup_stream_outbound(s, dns, direct::DirectOutboundStreamHandler(), client, deadline));
    ASSERT_TRUE(direct) << direct.error().message;
    // Counting also accepts what was queued, so the count for drop below starts again from zero.
    EXPECT_EQ(destination.pending(), 1u);
    auto dropped = test::run_task(
        io, setup_stream_outbound(s, dns, drop::DropOutboundStreamHandler(), client, deadline));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "dropped");
    EXPECT_EQ(destination.pending(), 0u) << "drop dialled";

    // The destination is still the TCP listener. That does no harm, since opening a UDP socket
    // exchanges nothing with the peer.
    s.network = Network::Udp;
    auto datagram = test::run_task(
        io, setup_datagram_outbound(s, dns, direct::DirectOutboundDatagramHandler(), deadline));
    EXPECT_TRUE(datagram) << datagram.error().message;
    auto no_datagram = test::run_task(
        io, setup_datagram_outbound(s, dns, drop::DropOutboundDatagramHandler(), deadline));
    ASSERT_FALSE(no_datagram);
    EXPECT_EQ(no_datagram.error().message, "dropped");
}

TEST(DirectDropOutbound, DirectHandsBackWhatWasDialled) {
    boost::asio::io_context io;
    const auto s = new_default_session();
    bool alive = false;
    auto stream = std::make_unique<Watched>(alive);
    // Taken before the move, to show that direct returns the very same object and not a wrapper
    // around it.
    auto* raw = stream.get();
    auto r = test::run_task(
        io, direct::DirectOutboundStreamHandler().handle(s, nullptr, std::move(stream)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get(), raw);

    // Direct does not dial by itself: without a stream it must fail, not succeed with a null
    // pointer that the caller would then use.
    auto none =
        test::run_task(io, direct::DirectOutboundStreamHandler().handle(s, nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "invalid input");

    auto d = test::run_task(
        io, direct::DirectOutboundDatagramHandler().handle(
                s, OutboundTransport{OutboundDatagramPtr(std::make_unique<NullDatagram>())}));
    EXPECT_TRUE(d);

    // A stream on the datagram side is not what direct asked for: it is closed and refused.
    bool dg_alive = false;
    auto wrong = test::run_task(
        io, direct::DirectOutboundDatagramHandler().handle(
                s, OutboundTransport{ProxyStreamPtr(std::make_unique<Watched>(dg_alive))}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid input");
    // The call is over and `wrong` holds just an error, so a stream still alive here would have
    // leaked.
    EXPECT_FALSE(dg_alive);
    // No transport at all is refused like one of the wrong kind.
    EXPECT_FALSE(
        test::run_task(io, direct::DirectOutboundDatagramHandler().handle(s, std::nullopt)));
}

TEST(DirectDropOutbound, DropRefusesAndCloses) {
    boost::asio::io_context io;
    const auto s = new_default_session();
    bool alive = false;
    auto r = test::run_task(
        io, drop::DropOutboundStreamHandler().handle(s, nullptr, std::make_unique<Watched>(alive)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "dropped");
    // Ownership went into the call, so the cleared flag shows that the refusal also released the
    // connection.
    EXPECT_FALSE(alive);
    // Drop needs no transport: the answer is the same when there is nothing to close.
    auto d = test::run_task(io, drop::DropOutboundDatagramHandler().handle(s, std::nullopt));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "dropped");
}

}  // namespace
}  // namespace vintrel::proxy
