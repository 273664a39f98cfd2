/*
 * Tests how the NAT manager maps client datagrams to sessions and sessions to outbound datagrams.
 * with_nat gives a scenario a fresh manager on top of FakeDispatch, and the scenario sends uplink
 * packets, plans or holds back dispatches, pushes replies into the fakes and waits for the
 * effects. The manager's work runs in tasks on the same context, so most effects are awaited with
 * eventually, while a check made without waiting claims that the effect has already happened. In
 * the fake, sessions counts dispatch calls and datagrams counts the successful ones; session_count
 * is the manager's own map, and the three can differ.
 */
#include "app/nat_manager.h"

#include "app/fakes.h"
#include "app/nat_fakes.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace vintrel;
using namespace vintrel::app;
using namespace std::chrono_literals;
using proxy::DatagramSource;
using test::eventually;

namespace {

SocketAddr sa(std::string_view t) {
    // The parse result is dereferenced unchecked, so the text must be a valid address with a port.
    return *SocketAddr::parse(t);
}

// Builds a packet from the client's address to the given destination; the stream id of the source
// is not part of the packet.
UdpPacket uplink(const DatagramSource& from, std::string_view to, std::string_view payload) {
    return UdpPacket{Bytes(payload.begin(), payload.end()), SocksAddr(from.source_addr),
                     SocksAddr(sa(to))};
}

NatOptions long_lived() {
    NatOptions o;
    // Room for more datagrams than a test here queues at once; the test of a full queue sets a
    // smaller size.
    o.uplink_channel_size = 16;
    o.session_timeout = 600s;
    o.check_interval = 600s;
    return o;
}

NatOptions short_lived(std::chrono::steady_clock::duration timeout) {
    NatOptions o = long_lived();
    o.session_timeout = timeout;
    // A pass every 20 ms means that an expired session is noticed soon after its timeout, well
    // within the waiting limits of the tests.
    o.check_interval = 20ms;
    return o;
}

// Runs `body` with a fresh manager, then ends every session so the test's context drains.
template <class Body>
void with_nat(NatOptions options, Body body) {
    // The order of these locals matters: the manager is created inside the scenario and calls into
    // net, so net and the context must outlive it.
    boost::asio::io_context ctx;
    test::FakeDispatch net;
    auto scenario = [&]() -> Task<void> {
        // Held by pointer so that it can be destroyed inside the coroutine, while the context is
        // still running and can finish the session tasks.
        auto nat = std::make_unique<NatManager>(net.dispatch(), options);
        auto [reply_tx, reply_rx] = packet_channel(64);
        co_await body(net, *nat, reply_tx, reply_rx);
        // Closing the reply queues makes the fakes' receive halves fail, which ends the downlinks
        // before the manager goes. A body that leaves early with co_return still comes through
        // here.
        net.close_all();
        nat.reset();
    };
    test::run_task(ctx, scenario());
}

// Polls the session map until it is empty (bounded).
Task<bool> until_empty(NatManager& nat) {
    // 5000 rounds of 2 ms give at least ten seconds. eventually cannot be used for this, because
    // its predicate is a plain function and session_count has to be awaited.
    for (int i = 0; i < 5000; ++i) {
        if (co_await nat.session_count() == 0) co_return true;
        co_await common::sleep_for(2ms);
    }
    co_return false;
}

// The usual client, without a stream id. Tests that need a second session change the port or add
// an id.
const DatagramSource kClient{sa("127.0.0.1:5000"), std::nullopt};

TEST(NatManager, FirstDatagramDispatchesOnceAndLaterOnesWaitInTheQueue) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 // The gate holds the dispatch open until a value is pushed, so both datagrams
                 // arrive while the session has no outbound yet.
                 auto gate = std::make_shared<common::BoundedQueue<int>>(1);
                 net.plan.push_back(net.gated(gate));
                 co_await nat.send_packet(std::nullopt, kClient, "socks", reply,
                                          uplink(kClient, "192.0.2.1:53", "one"));
                 co_await nat.send_packet(std::nullopt, kClient, "socks", reply,
                                          uplink(kClient, "192.0.2.2:53", "two"));
                 EXPECT_EQ(co_await nat.session_count(), 1u);
                 // The fake records a session when dispatch is called, before the planned step
                 // waits at the gate, so it can be inspected already.
                 EXPECT_EQ(net.sessions.size(), 1u);

                 // This reference into the vector stays valid because no further dispatch is made
                 // in this test.
                 const Session& s = net.sessions.front();
                 EXPECT_EQ(s.network, Network::Udp);
                 EXPECT_EQ(s.source, kClient.source_addr);
                 EXPECT_EQ(s.destination, SocksAddr(sa("192.0.2.1:53")));
                 EXPECT_EQ(s.inbound_tag, "socks");

                 EXPECT_TRUE(gate->try_send(1));
                 EXPECT_TRUE(co_await eventually(
                     [&] { return !net.datagrams.empty() && net.datagrams[0]->sent.size() == 2; }));
                 const auto& sent = net.datagrams[0]->sent;
                 // Later datagrams go to their own destination over the same outbound datagram.
                 EXPECT_EQ(sent[0], std::pair(test::bytes("one"), SocksAddr(sa("192.0.2.1:53"))));
                 EXPECT_EQ(sent[1], std::pair(test::bytes("two"), SocksAddr(sa("192.0.2.2:53"))));
                 EXPECT_EQ(net.sessions.size(), 1u);
             });
}

TEST(NatManager, StreamIdsMakeSeparateSessionsAndTemplatesKeepTheirDestination) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 Session tmpl = new_default_session();
                 tmpl.destination = SocksAddr::domain_unchecked("example.com", 443);
                 tmpl.network = Network::Udp;
                 // Same address with stream ids 1 and 2. Together with kClient, which has none,
                 // that makes three keys from one socket address.
                 const DatagramSource s1{kClient.source_addr, 1}, s2{kClient.source_addr, 2};
                 co_await nat.send_packet(tmpl, s1, "quic", reply, uplink(s1, "192.0.2.9:9", "a"));
                 co_await nat.send_packet(tmpl, s2, "quic", reply, uplink(s2, "192.0.2.9:9", "b"));
                 co_await nat.send_packet(std::nullopt, kClient, "quic", reply,
                                          uplink(kClient, "192.0.2.9:9", "c"));
                 EXPECT_EQ(co_await nat.session_count(), 3u);
                 EXPECT_EQ(net.sessions.size(), 3u);
                 // The template decides where the dispatch goes. The datagram itself is still sent
                 // to the target in its packet, as the last check shows.
                 EXPECT_EQ(net.sessions[0].destination,
                           SocksAddr::domain_unchecked("example.com", 443));
                 EXPECT_EQ(net.sessions[0].inbound_tag, "quic");  // empty in the template
                 EXPECT_TRUE(co_await eventually(
                     [&] { return net.datagrams.size() == 3 && !net.datagrams[0]->sent.empty(); }));
                 EXPECT_EQ(net.datagrams[0]->sent[0].second, SocksAddr(sa("192.0.2.9:9")));
             });
}

TEST(NatManager, FullUplinkQueueDropsTheDatagram) {
    NatOptions o = long_lived();
    // With room for two and the dispatch held at the gate, "1" and "2" are kept and "3" and "4"
    // find the queue full.
    o.uplink_channel_size = 2;
    with_nat(o,
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 auto gate = std::make_shared<common::BoundedQueue<int>>(1);
                 net.plan.push_back(net.gated(gate));
                 for (const char* p : {"1", "2", "3", "4"})
                     co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                              uplink(kClient, "192.0.2.1:7", p));
                 gate->try_send(1);
                 // Two sent datagrams mean that the queue has been emptied, so "5" cannot be
                 // dropped for lack of room.
                 EXPECT_TRUE(co_await eventually(
                     [&] { return !net.datagrams.empty() && net.datagrams[0]->sent.size() >= 2; }));
                 // One more once the queue has room again: it comes after whatever was kept.
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "5"));
                 EXPECT_TRUE(co_await eventually([&] {
                     return !net.datagrams.empty() && !net.datagrams[0]->sent.empty() &&
                            net.datagrams[0]->sent.back().first == test::bytes("5");
                 }));
                 // Three in all are "1", "2" and "5". The newest are dropped and not the oldest,
                 // and the first datagram takes a place in the queue like the others: were it held
                 // outside, "3" would have fitted as well.
                 EXPECT_EQ(net.datagrams[0]->sent.size(), 3u);
                 EXPECT_EQ(net.datagrams[0]->sent[1].first, test::bytes("2"));
             });
}

TEST(NatManager, RepliesReturnThroughTheLoopsChannelToTheClient) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver& replies) -> Task<void> {
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "q"));
                 EXPECT_TRUE(co_await eventually([&] { return !net.datagrams.empty(); }));
                 net.datagrams[0]->replies.try_send(
                     {test::bytes("answer"), SocksAddr(sa("192.0.2.1:7"))});
                 // This peer was never sent anything by the client; its reply is passed on all the
                 // same, under its own address.
                 net.datagrams[0]->replies.try_send(
                     {test::bytes("other"), SocksAddr(sa("192.0.2.8:8"))});
                 auto r1 = co_await replies.recv();
                 auto r2 = co_await replies.recv();
                 // Plain EXPECT goes on after a failure, hence the second test of r1 and r2 before
                 // they are read.
                 EXPECT_TRUE(r1 && r2);
                 if (r1 && r2) {
                     EXPECT_EQ(r1->payload, test::bytes("answer"));
                     EXPECT_EQ(r1->from_addr, SocksAddr(sa("192.0.2.1:7")));
                     // On the way back the remote peer is the sender and the client the receiver,
                     // the reverse of what uplink builds.
                     EXPECT_EQ(r1->to_addr, SocksAddr(kClient.source_addr));
                     EXPECT_EQ(r2->from_addr, SocksAddr(sa("192.0.2.8:8")));
                 }
             });
}

TEST(NatManager, AFixedDestinationOutboundGetsAFlowOfItsOwnPerDestination) {
    // A VMess connection carries one destination: a datagram for another one goes over another
    // connection, and its reply is reported from its own destination.
    with_nat(
        long_lived(),
        [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
           PacketReceiver& replies) -> Task<void> {
            // Must be set before the first packet, since the fake reads it while making a datagram
            // and fixes that datagram to the destination of its session.
            net.fixed_destinations = true;
            co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                     uplink(kClient, "192.0.2.1:7", "q1"));
            co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                     uplink(kClient, "192.0.2.2:9", "q2"));
            co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                     uplink(kClient, "192.0.2.1:7", "q3"));
            EXPECT_TRUE(co_await eventually([&] {
                return net.datagrams.size() == 2 && net.datagrams[0]->sent.size() == 2 &&
                       net.datagrams[1]->sent.size() == 1;
            }));
            // Two dispatches were made, but the client still has a single entry in the manager's
            // map.
            EXPECT_EQ(co_await nat.session_count(), 1u);
            if (net.sessions.size() != 2 || net.datagrams.size() != 2) co_return;
            EXPECT_EQ(net.sessions[0].destination, SocksAddr(sa("192.0.2.1:7")));
            EXPECT_EQ(net.sessions[1].destination, SocksAddr(sa("192.0.2.2:9")));
            // The session made for the further flow carries over the inbound tag of the client's
            // first one.
            EXPECT_EQ(net.sessions[1].inbound_tag, "t");
            EXPECT_EQ(net.datagrams[0]->sent[1].first, test::bytes("q3"));
            EXPECT_EQ(net.datagrams[1]->sent[0].first, test::bytes("q2"));

            net.datagrams[1]->replies.try_send({test::bytes("a2"), SocksAddr(sa("192.0.2.2:9"))});
            auto r = co_await replies.recv();
            EXPECT_TRUE(r && r->payload == test::bytes("a2") &&
                        r->from_addr == SocksAddr(sa("192.0.2.2:9")));
            // The second flow's end leaves the session (and its first flow) alone.
            net.datagrams[1]->replies.close();
            // The receive half is destroyed when the flow's downlink has ended, which makes this
            // the moment to check that nothing else was torn down.
            EXPECT_TRUE(
                co_await eventually([&] { return net.datagrams[1]->recv_halves_alive == 0; }));
            EXPECT_EQ(co_await nat.session_count(), 1u);
            EXPECT_EQ(net.datagrams[0]->closes, 0);
        });
}

TEST(NatManager, AnUnsendableDatagramIsWarnedOncePerSessionWithItsReason) {
    // Created before the manager runs so that it captures the whole scenario; the lines are read
    // after with_nat has returned.
    vintrel::testing::LogCapture log;
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 net.fixed_destinations = true;
                 // The first flow works and keeps the session alive. The three after it refuse
                 // what they are given, and as flows are fixed to a destination, the IPv6 packets
                 // cannot use the first.
                 net.plan.push_back(net.succeeding());
                 for (int i = 0; i < 3; ++i)
                     net.plan.push_back(net.unsendable(
                         IoError(ErrorKind::Other, "Address family not supported by protocol")));
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "ok"));
                 for (int i = 0; i < 3; ++i)
                     co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                              uplink(kClient, "[2001:db8::1]:7", "lost"));
                 // Four datagrams mean that each lost packet led to a new dispatch, as a flow that
                 // failed is not used again. The close of the last one shows that its failure has
                 // been handled.
                 EXPECT_TRUE(co_await eventually(
                     [&] { return net.datagrams.size() == 4 && net.datagrams[3]->closes == 1; }));
             });
    std::size_t warnings = 0, debugs = 0;
    for (const auto& line : log.lines()) {
        // The warning must carry the reason given by the socket, not just the fact of the failure.
        if (line.find("could not be sent: Address family not supported by protocol") !=
                std::string::npos &&
            line.find("WARN") != std::string::npos)
            ++warnings;
        if (line.find("Failed to send uplink packets") != std::string::npos) ++debugs;
    }
    EXPECT_EQ(warnings, 1u) << "once per session";
    EXPECT_EQ(debugs, 3u) << "each failure at debug";
}

// A socket of one family refuses the other: the refused datagram and every later one of that
// family go at once by a further flow dispatched for it, and the session goes on.
TEST(NatManager, ADatagramOfTheOtherFamilyGoesByAFlowOfItsOwnFamily) {
    with_nat(
        long_lived(),
        [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
           PacketReceiver& replies) -> Task<void> {
            net.plan.push_back(net.succeeding());
            co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                     uplink(kClient, "192.0.2.1:7", "v4"));
            // Wait until the IPv4 packet is out; with the error set earlier, that packet would be
            // refused too.
            EXPECT_TRUE(co_await eventually(
                [&] { return !net.datagrams.empty() && !net.datagrams[0]->sent.empty(); }));
            // From now on the first flow's socket refuses what it is given.
            net.datagrams[0]->send_error = IoError::from_errno(EAFNOSUPPORT);
            for (const char* p : {"v6-1", "v6-2"})
                co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                         uplink(kClient, "[2001:db8::1]:7", p));
            // v6-1 is refused by the first flow and sent again by the second, so it is not lost,
            // and v6-2 follows it there in order.
            EXPECT_TRUE(co_await eventually(
                [&] { return net.datagrams.size() == 2 && net.datagrams[1]->sent.size() == 2; }));
            EXPECT_EQ(co_await nat.session_count(), 1u);
            if (net.datagrams.size() != 2) co_return;
            // The further flow is dispatched for the refused packet's own destination.
            EXPECT_EQ(net.sessions[1].destination, SocksAddr(sa("[2001:db8::1]:7")));
            EXPECT_EQ(net.datagrams[1]->sent[0].first, test::bytes("v6-1"));
            EXPECT_EQ(net.datagrams[1]->sent[1].first, test::bytes("v6-2"));
            net.datagrams[1]->replies.try_send(
                {test::bytes("a6"), SocksAddr(sa("[2001:db8::1]:7"))});
            auto r = co_await replies.recv();
            EXPECT_TRUE(r && r->payload == test::bytes("a6") &&
                        r->to_addr == SocksAddr(kClient.source_addr));
            // The first family still goes by the first flow.
            net.datagrams[0]->send_error.reset();
            co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                     uplink(kClient, "192.0.2.1:7", "v4 again"));
            EXPECT_TRUE(co_await eventually([&] { return net.datagrams[0]->sent.size() == 2; }));
            // No third dispatch: the IPv4 packet found the first flow still in use.
            EXPECT_EQ(net.datagrams.size(), 2u);
        });
}

// Once its session runs, a datagram goes to the outbound from the receive loop's own call; one
// that would wait is queued, and every later one queues behind it, so none overtakes another.
TEST(NatManager, ARunningSessionsDatagramsGoOutAtOnceAndNeverOvertakeAQueuedOne) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 // Set before the session opens, because the fake hands the flag to a datagram
                 // when it makes it. Without it try_send_to returns nullopt and a send cannot
                 // finish within the call.
                 net.immediate = true;
                 // send_datagram_now is a plain call and not a coroutine, so it has to be given
                 // the executor.
                 auto ex = co_await boost::asio::this_coro::executor;
                 auto now = [&](std::string_view p) {
                     nat.send_datagram_now(std::nullopt, kClient, "t", reply, test::bytes(p),
                                           SocksAddr(sa("192.0.2.1:7")), nullptr, ex);
                 };
                 now("a");  // opens the session, and waits in its queue for the dispatch
                 // The first datagram has left the queue once it shows here, so the next one finds
                 // a running session with nothing waiting.
                 EXPECT_TRUE(co_await eventually(
                     [&] { return !net.datagrams.empty() && net.datagrams[0]->sent.size() == 1; }));
                 if (net.datagrams.empty()) co_return;
                 auto& sent = net.datagrams[0]->sent;
                 now("b");
                 // There is no co_await between the call and this check, so no other task could
                 // have sent it.
                 EXPECT_EQ(sent.size(), 2u) << "sent within the call";
                 // c uses up the one refusal, so the fake would accept d if it were tried. d is
                 // held back because c is still queued, which is the rule under test.
                 net.datagrams[0]->would_block = 1;
                 now("c");
                 now("d");
                 EXPECT_EQ(sent.size(), 2u) << "both queued";
                 // The waiting lets the session's own task run, and it sends c and then d.
                 EXPECT_TRUE(co_await eventually([&] { return sent.size() == 4; }));
                 now("e");
                 EXPECT_EQ(sent.size(), 5u) << "the queue is empty again";
                 std::vector<Bytes> order;
                 for (const auto& [payload, to] : sent) order.push_back(payload);
                 EXPECT_EQ(order,
                           (std::vector<Bytes>{test::bytes("a"), test::bytes("b"), test::bytes("c"),
                                               test::bytes("d"), test::bytes("e")}));
                 EXPECT_EQ(net.sessions.size(), 1u);
             });
}

// A session ends with the lifetime its first datagram came with (a SOCKS5 association's control
// connection), at once, its flows closed; a session of another lifetime stays.
TEST(NatManager, ASessionEndsWithItsLifetime) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 // Two separate lifetimes, so that ending one can be shown to spare the session
                 // that came with the other.
                 auto lifetime = std::make_shared<proxy::DatagramLifetime>();
                 auto other = std::make_shared<proxy::DatagramLifetime>();
                 const DatagramSource b{sa("127.0.0.1:5001"), std::nullopt};
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "x"), lifetime);
                 co_await nat.send_packet(std::nullopt, b, "t", reply,
                                          uplink(b, "192.0.2.1:7", "y"), other);
                 // Both flows must exist first, or the indexing and the closes below would have
                 // nothing to look at.
                 EXPECT_TRUE(co_await eventually([&] { return net.datagrams.size() == 2; }));
                 lifetime->end();
                 // Read straight after end, with no polling: the map entry goes at once, while
                 // closing the flows is left to tasks and is awaited next.
                 EXPECT_EQ(co_await nat.session_count(), 1u) << "removed at once";
                 EXPECT_TRUE(co_await eventually([&] {
                     return net.datagrams[0]->closes == 1 &&
                            net.datagrams[0]->recv_halves_alive == 0;
                 }));
                 EXPECT_EQ(net.datagrams[1]->closes, 0);
                 // A datagram that comes with a lifetime already ended opens nothing that stays.
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "late"), lifetime);
                 // The one left is the session of b; the late packet has added none.
                 EXPECT_EQ(co_await nat.session_count(), 1u);
             });
}

TEST(NatManager, FailedDispatchRemovesTheSessionAndTheNextDatagramRetries) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 // One failing step is planned. With the plan used up, the next dispatch succeeds
                 // by default.
                 net.plan.push_back(test::FakeDispatch::failing());
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "lost"));
                 EXPECT_TRUE(co_await eventually([&] { return net.sessions.size() == 1; }));
                 // The count has to reach zero first, otherwise the second packet could join the
                 // queue of the session that is failing.
                 EXPECT_TRUE(co_await until_empty(nat));
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "kept"));
                 EXPECT_TRUE(co_await eventually(
                     [&] { return !net.datagrams.empty() && !net.datagrams[0]->sent.empty(); }));
                 // Two dispatches but one datagram, since a failed dispatch makes none;
                 // datagrams[0] therefore belongs to the second session.
                 EXPECT_EQ(net.sessions.size(), 2u);
                 // The packet of the failed session is gone and is not carried over to the new
                 // one.
                 EXPECT_EQ(net.datagrams[0]->sent[0].first, test::bytes("kept"));
             });
}

TEST(NatManager, EndedDownlinkRemovesTheSession) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "x"));
                 EXPECT_TRUE(co_await eventually([&] { return !net.datagrams.empty(); }));
                 net.datagrams[0]->replies.close();  // the outbound receive fails
                 EXPECT_TRUE(co_await eventually([&] { return net.datagrams[0]->closes == 1; }));
                 // By the time the send half is closed the entry has left the map, so a new packet
                 // from the client would start afresh.
                 EXPECT_EQ(co_await nat.session_count(), 0u);
             });
}

// The session's idle time counts from its last datagram or reply; a removed session closes its
// outbound datagram and the next datagram opens a new one.
TEST(NatManager, IdleSessionsExpireAndTheNextDatagramOpensAFreshOne) {
    with_nat(short_lived(300ms),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "x"));
                 // Nothing in the test closes this datagram, so the close can come from the idle
                 // check alone.
                 EXPECT_TRUE(co_await eventually(
                     [&] { return !net.datagrams.empty() && net.datagrams[0]->closes == 1; }));
                 EXPECT_TRUE(co_await eventually([&] {
                     return net.datagrams[0]->recv_halves_alive == 0;
                 }));  // downlink aborted
                 EXPECT_EQ(co_await nat.session_count(), 0u);
                 // Sent from the same client address and port, so a session left behind under that
                 // key would have taken it without a new dispatch.
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "y"));
                 EXPECT_EQ(net.sessions.size(), 2u);
             });
}

TEST(NatManager, ADnsReplyLetsTheSessionExpireAtTheNextPass) {
    // With a timeout of 60 s idleness cannot end a session during this test. What ends early does
    // so because of a reply from port 53.
    with_nat(
        short_lived(60s),
        [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
           PacketReceiver& replies) -> Task<void> {
            const DatagramSource other{sa("127.0.0.1:5001"), std::nullopt};
            // The two sessions differ in the destination port, 53 against 80, and are otherwise
            // treated alike.
            co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                     uplink(kClient, "192.0.2.1:53", "q"));
            co_await nat.send_packet(std::nullopt, other, "t", reply,
                                     uplink(other, "192.0.2.1:80", "q"));
            EXPECT_TRUE(co_await eventually([&] { return net.datagrams.size() == 2; }));
            net.datagrams[0]->replies.try_send({test::bytes("a"), SocksAddr(sa("192.0.2.1:53"))});
            net.datagrams[1]->replies.try_send({test::bytes("b"), SocksAddr(sa("192.0.2.1:80"))});
            // Both replies are received before the check, so the session on port 80 has had its
            // answer as well and still must stay.
            co_await replies.recv();
            co_await replies.recv();
            EXPECT_TRUE(co_await eventually([&] { return net.datagrams[0]->closes == 1; }));
            // A later pass, seen by a third session's answered look-up expiring: the session
            // without one is still there.
            const DatagramSource third{sa("127.0.0.1:5002"), std::nullopt};
            co_await nat.send_packet(std::nullopt, third, "t", reply,
                                     uplink(third, "192.0.2.1:53", "q"));
            EXPECT_TRUE(co_await eventually([&] { return net.datagrams.size() == 3; }));
            if (net.datagrams.size() != 3) co_return;
            net.datagrams[2]->replies.try_send({test::bytes("c"), SocksAddr(sa("192.0.2.1:53"))});
            co_await replies.recv();
            EXPECT_TRUE(co_await eventually([&] { return net.datagrams[2]->closes == 1; }));
            // The one left is the session on port 80, which has outlived at least the passes that
            // removed the two look-ups.
            EXPECT_EQ(co_await nat.session_count(), 1u);
            EXPECT_EQ(net.datagrams[1]->closes, 0);
        });
}

TEST(NatManager, SessionRemovedWhileDispatchingStillSendsWhatWasQueued) {
    with_nat(short_lived(100ms),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 auto gate = std::make_shared<common::BoundedQueue<int>>(1);
                 // The dispatch stays pending past the 100 ms timeout, so the session is removed
                 // from the map before it has an outbound.
                 net.plan.push_back(net.gated(gate));
                 for (const char* p : {"1", "2", "3"})
                     co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                              uplink(kClient, "192.0.2.1:7", p));
                 EXPECT_TRUE(co_await until_empty(nat));
                 // The session's task still holds its queue after the removal, and opening the
                 // gate lets it carry on.
                 gate->try_send(1);
                 EXPECT_TRUE(co_await eventually(
                     [&] { return !net.datagrams.empty() && net.datagrams[0]->closes == 1; }));
                 // The close comes after the three packets have been sent, not instead of them.
                 EXPECT_EQ(net.datagrams[0]->sent.size(), 3u);
                 // The removed session must not leave a downlink running that nobody would end.
                 EXPECT_TRUE(
                     co_await eventually([&] { return net.datagrams[0]->recv_halves_alive == 0; }));
             });
}

// A session whose uplink has failed is replaced rather than refusing its client for ever.
TEST(NatManager, ClosedUplinkMakesWayForAFreshSession) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 auto gate = std::make_shared<common::BoundedQueue<int>>(1);
                 net.plan.push_back(net.gated(gate));
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "x"));
                 gate->try_send(1);
                 EXPECT_TRUE(co_await eventually([&] { return !net.datagrams.empty(); }));
                 // Not an address family error, so no further flow is tried and the uplink ends.
                 // It is set after the datagram exists, because its shared state is made by the
                 // dispatch.
                 net.datagrams[0]->send_error = IoError::other("unreachable");
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "fails"));
                 // The closed send half marks the end of the uplink task; the next packet then
                 // surely meets a session that cannot take it.
                 EXPECT_TRUE(co_await eventually([&] { return net.datagrams[0]->closes == 1; }));

                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "refused"));
                 // The refused packet is lost, but it makes the manager drop the dead session, and
                 // that is what clears the way for the next one.
                 EXPECT_EQ(co_await nat.session_count(), 0u);
                 EXPECT_TRUE(
                     co_await eventually([&] { return net.datagrams[0]->recv_halves_alive == 0; }));
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "fresh"));
                 EXPECT_TRUE(co_await eventually(
                     [&] { return net.datagrams.size() == 2 && !net.datagrams[1]->sent.empty(); }));
                 if (net.datagrams.size() == 2 && !net.datagrams[1]->sent.empty()) {
                     // "refused" is not sent by the new session either.
                     EXPECT_EQ(net.datagrams[1]->sent[0].first, test::bytes("fresh"));
                 }
             });
}

// An old session's task that ends late must not remove the newer session under the same key.
TEST(NatManager, LateEndOfAnOldSessionLeavesTheNewOneAlone) {
    with_nat(short_lived(100ms),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver&) -> Task<void> {
                 auto gate = std::make_shared<common::BoundedQueue<int>>(1);
                 // The old session's dispatch is held at the gate and is told to fail once it is
                 // let go.
                 net.plan.push_back(net.gated(gate, /*ok=*/false));
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "old"));
                 // The old session expires from the map while its task is still waiting in the
                 // dispatch.
                 EXPECT_TRUE(co_await until_empty(nat));
                 // Same client and so the same key. The plan is empty now, so this dispatch
                 // succeeds at once and makes the first datagram of the test.
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "new"));
                 EXPECT_TRUE(co_await eventually([&] { return !net.datagrams.empty(); }));
                 gate->try_send(1);  // the old dispatch fails now
                 EXPECT_TRUE(co_await eventually([&] { return net.failed_dispatches == 1; }));
                 // Removal by key alone would leave 0 here; the old task must recognise that the
                 // entry is no longer its own.
                 EXPECT_EQ(co_await nat.session_count(), 1u);
             });
}

// A receive half that answers 0 bytes at once, every time (a layer whose stream has ended and keeps
// saying so), up to a bound that keeps a regression from spinning for ever.
struct EndlessEmpty final : proxy::OutboundDatagram {
    // Shared with the test, which reads the count after the datagram and its halves are gone.
    std::shared_ptr<int> calls;
    explicit EndlessEmpty(std::shared_ptr<int> c) : calls(std::move(c)) {}
    struct Recv final : proxy::OutboundDatagramRecvHalf {
        std::shared_ptr<int> calls;
        Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan) override {
            // Past the bound it fails like an ended stream, so the test finishes with a wrong
            // count and does not hang.
            if (++*calls > 100000) co_return fail_other("bound reached");
            // Completes without waiting for anything, so a reader that loops on it gets no pause
            // from this side.
            co_return std::pair{std::size_t{0}, SocksAddr(sa("192.0.2.1:7"))};
        }
    };
    struct Send final : proxy::OutboundDatagramSendHalf {
        Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr&) override {
            co_return buf.size();
        }
        Task<Result<void>> close() override { co_return Result<void>{}; }
    };
    std::pair<proxy::OutboundDatagramRecvHalfPtr, proxy::OutboundDatagramSendHalfPtr> split()
        override {
        auto r = std::make_unique<Recv>();
        r->calls = calls;
        return {std::move(r), std::make_unique<Send>()};
    }
};

// Takes its argument by value: the planned step that calls it is gone before it runs.
Task<Result<proxy::OutboundDatagramPtr>> endless_empty(std::shared_ptr<int> calls) {
    co_return proxy::OutboundDatagramPtr(std::make_unique<EndlessEmpty>(std::move(calls)));
}

TEST(NatManager, ASourceThatKeepsAnsweringNothingAtOnceEndsItsSession) {
    with_nat(long_lived(),
             [](test::FakeDispatch& net, NatManager& nat, PacketSender& reply,
                PacketReceiver& replies) -> Task<void> {
                 auto calls = std::make_shared<int>(0);
                 net.plan.push_back([calls](Session) { return endless_empty(calls); });
                 co_await nat.send_packet(std::nullopt, kClient, "t", reply,
                                          uplink(kClient, "192.0.2.1:7", "q"));
                 // with_timeout is given a task that yields a Result, so the optional packet is
                 // turned into one that says whether a packet came.
                 auto recv_one = [&]() -> Task<Result<bool>> {
                     co_return (co_await replies.recv()).has_value();
                 };
                 int forwarded = 0;
                 // Stops at the first 500 ms without a packet. The limit of 2000 ends the loop
                 // even if the replies keep coming.
                 for (; forwarded < 2000; ++forwarded)
                     if (!co_await common::with_timeout(recv_one(), 500ms, "quiet")) break;
                 // An upper limit: forwarding fewer of the empty replies, or none, is accepted
                 // too.
                 EXPECT_LE(forwarded, 64);
                 EXPECT_TRUE(co_await until_empty(nat));
                 // One more than the 64 above leaves room for the call at which the manager gives
                 // up.
                 EXPECT_LE(*calls, 65);
             });
}

TEST(NatPacketChannel, ClosesWhenTheLastSenderOrTheReceiverGoes) {
    boost::asio::io_context ctx;
    // The closure captures nothing, so it may be a temporary even though the coroutine outlives
    // it.
    test::run_task(ctx, []() -> Task<void> {
        auto [tx, rx] = packet_channel(4);
        {
            // The copy goes at the end of the block, but tx still holds the channel open.
            PacketSender copy = tx;
            EXPECT_TRUE(copy.try_send(UdpPacket{}));
        }
        // Replacing tx with an empty sender lets go of the last one, which closes the channel
        // while one packet is still queued.
        tx = PacketSender{};
        EXPECT_TRUE(co_await rx.recv());   // what was queued is still delivered
        EXPECT_FALSE(co_await rx.recv());  // then the end

        auto [tx2, rx2] = packet_channel(4);
        { auto gone = std::move(rx2); }
        // The receiver was moved into a local that has already been destroyed, so the send reports
        // failure and does not wait for a reader.
        EXPECT_FALSE(co_await tx2.send(UdpPacket{}));
    }());
}

}  // namespace
