/*
 * Races scripted actors through the try-all handlers and checks which attempt wins, what becomes
 * of the losers, when later attempts start and which error is left when all fail. A script gives
 * an actor its wait, its error and, where a connection matters, an address to dial. The handler
 * takes the actors, a resolver and a delay in milliseconds, and starts actor i after i times that
 * delay. The script is shared between test and actor, so its counters can be read once the handler
 * has returned.
 */
#include "proxy/tryall/outbound.h"

#include "app/outbound/manager.h"
#include "config/settings.h"
#include "proxy/combinator_fixture.h"
#include "proxy/dial_fixtures.h"
#include "proxy/scripted_actors.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace vintrel::proxy::tryall {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::name_of;
using test::script;
using test::scripted_actor;

ConnectAddress at(const test::Listener& l) {
    return ConnectAddress::server(Network::Tcp, "127.0.0.1", l.addr().port);
}

using TryAllTest = test::CombinatorSessions;

TEST_F(TryAllTest, WithoutDelayTheFastestWinsAndTheOthersAreDroppedAtOnce) {
    test::Listener l0(io), l1(io), l2(io);
    // Actor 1 finishes 1470 ms ahead of the others, so the winner does not hang on scheduling.
    auto s0 = script(1500ms, {}, at(l0)), s1 = script(30ms, {}, at(l1)),
         s2 = script(1500ms, {}, at(l2));
    TryAllOutboundStreamHandler h(
        {scripted_actor("a0", s0), scripted_actor("a1", s1), scripted_actor("a2", s2)}, dns, 0);
    // There is no single server to connect to: the actors dial their own, which is why handle gets
    // a null transport below.
    EXPECT_EQ(h.connect_address(), ConnectAddress::none());
    test::ScriptedStream client({});
    auto r = test::run_task(io, h.handle(session, &client, nullptr));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(name_of(*r), "a1");
    EXPECT_FALSE(s1->got_inbound) << "no actor is given the client's stream";
    // Every actor had dialled its server; the losers were dropped with their connections.
    EXPECT_EQ(s0->dropped + s2->dropped, 2);
    EXPECT_TRUE(s0->got_transport && s2->got_transport);
    for (auto* l : {&l0, &l2}) {
        asio::ip::tcp::socket peer(io);
        // The accept blocks until a connection is queued, so it relies on the loser having
        // dialled. The read then gives 0 bytes and eof because the client end is closed.
        l->acceptor.accept(peer);
        std::uint8_t b;
        boost::system::error_code ec;
        EXPECT_EQ(peer.read_some(asio::buffer(&b, 1), ec), 0u);
        EXPECT_EQ(ec, asio::error::eof) << "the losing attempt's connection is closed";
    }
}

TEST_F(TryAllTest, AQuickFirstActorKeepsTheOthersFromDialling) {
    // Actor 0 answers at 100 ms, before actor 1 is due at 1 × 300 ms and actor 2 at 2 × 300 ms.
    auto s0 = script(100ms), s1 = script(), s2 = script();
    TryAllOutboundStreamHandler h(
        {scripted_actor("a0", s0), scripted_actor("a1", s1), scripted_actor("a2", s2)}, dns, 300);
    EXPECT_EQ(run_stream(h), "a0");
    EXPECT_EQ(s1->calls + s2->calls, 0);
}

TEST_F(TryAllTest, DelaysWrapAsThirtyTwoBitProducts) {
    // 2^31 × 2 wraps to 0: actor 2 starts at once while actor 1 would wait for weeks.
    auto s0 = script({}, "a0 failed"), s1 = script(), s2 = script();
    // Actor 0's failure does not bring actor 1's start forward either, or actor 1 would have been
    // called.
    TryAllOutboundStreamHandler h(
        {scripted_actor("a0", s0), scripted_actor("a1", s1), scripted_actor("a2", s2)}, dns,
        2147483648u);
    EXPECT_EQ(run_stream(h), "a2");
    EXPECT_EQ(s1->calls, 0);
}

TEST_F(TryAllTest, AllFailingReportsTheLastFailure) {
    // Port 0 lets the system pick a free port. It has to be read before the close, after which a
    // connection to it is refused.
    asio::ip::tcp::acceptor closed(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto dead =
        ConnectAddress::server(Network::Tcp, "127.0.0.1", closed.local_endpoint().port());
    closed.close();
    // Actor 0 fails without dialling while actor 1 must first try to connect, so the refusal is
    // the later error.
    auto s0 = script({}, "a0 failed"), s1 = script({}, {}, dead);
    TryAllOutboundStreamHandler h({scripted_actor("a0", s0), scripted_actor("a1", s1)}, dns, 0);
    const auto text = run_stream(h);
    EXPECT_TRUE(text.starts_with("all outbound attempts failed, last error: ")) << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;

    TryAllOutboundDatagramHandler d(
        {scripted_actor("s", script(), true, false), scripted_actor("u", script())}, dns, 0);
    EXPECT_EQ(d.transport_kind(), DatagramTransportKind::Undetermined);
    auto won = test::run_task(io, d.handle(session, std::nullopt));
    ASSERT_TRUE(won) << won.error().message;
    EXPECT_EQ(name_of(*won), "u") << "an actor without a datagram side fails its attempt only";
}

TEST_F(TryAllTest, NoActorsIsLeftUnbuiltAtLoad) {
    // The settings hold no actors. That costs only this handler: the manager still loads, and D
    // stays available.
    config::settings::InternalTryAllOutboundSettings s;
    auto m = app::new_outbound_manager(
        {{"T", "tryall", config::encode_settings(s)}, {"D", "direct", ""}}, nullptr);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_FALSE((*m)->inner.get_handler("T"));
    EXPECT_TRUE((*m)->inner.get_handler("D"));
}

}  // namespace
}  // namespace vintrel::proxy::tryall
