/*
 * Exercises chained outbound handlers with fake actors that never open a socket. A fake appends a
 * Call to a log shared by the whole chain and returns an object whose label wraps the label of the
 * transport it received, so one test can check the order of hops, the destination a hop was told,
 * and the final nesting. ChainTest builds the actors around one log, runs the handle coroutines to
 * completion on its own io_context, and then reads the log and labels. The last test skips handle
 * and calls the address-walking helpers directly on a list of actors.
 */
#include "proxy/chain/outbound.h"

#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace vintrel::proxy::chain {
namespace {

namespace asio = boost::asio;
using test::ScriptedStream;

// What each fake actor saw, in the order the actors ran.
struct Call {
    std::string actor;
    std::string destination;
    // Stays false for datagram fakes, whose handle takes no inbound stream, so it only tells
    // stream actors apart.
    bool got_inbound = false;
    bool got_transport = false;
    // The two sides of one actor log under the same name, so this field is what shows which of
    // them the chain picked.
    std::string side;  // "stream" or "datagram"
};
using Log = std::shared_ptr<std::vector<Call>>;

// A stream that names the layers stacked on it, so a test sees which actor wrapped which.
class LabelStream final : public ProxyStream {
public:
    LabelStream(std::string label) : label(std::move(label)) {}
    // Reads report zero bytes and writes report the full span as written without keeping it, which
    // leaves the label as the stream's only state.
    Task<Result<std::size_t>> read(ByteSpan) override { co_return std::size_t{0}; }
    Task<Result<std::size_t>> write(ConstByteSpan b) override { co_return b.size(); }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    std::string label;
};

// Gives "?" both for a null pointer and for a stream of another type, since dynamic_cast yields
// null in either case.
std::string label_of(const ProxyStream* s) {
    auto* l = dynamic_cast<const LabelStream*>(s);
    return l ? l->label : "?";
}

class LabelDatagram final : public OutboundDatagram {
public:
    explicit LabelDatagram(std::string label) : label(std::move(label)) {}
    // Hands back a value-initialised pair with no working halves; the tests here look at the label
    // and do not split.
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override {
        return {};
    }
    std::string label;
};

// The prefix records which alternative the transport held, so a stream labelled "tls(tcp)" becomes
// "stream:tls(tcp)". That lets a test tell a datagram actor riding a stream from one wrapping
// another datagram object.
std::string label_of(const OutboundTransport& t) {
    if (auto* s = std::get_if<ProxyStreamPtr>(&t)) return "stream:" + label_of(s->get());
    auto* d = dynamic_cast<const LabelDatagram*>(std::get<OutboundDatagramPtr>(t).get());
    // The parentheses are needed because + binds tighter than ?:, which would otherwise make the
    // joined string the condition.
    return "datagram:" + (d ? d->label : "?");
}

class FakeStream final : public OutboundStreamHandler {
public:
    FakeStream(std::string name, ConnectAddress addr, Log log, bool fails)
        : name_(std::move(name)), addr_(std::move(addr)), log_(std::move(log)), fails_(fails) {}
    ConnectAddress connect_address() const override { return addr_; }
    Task<Result<ProxyStreamPtr>> handle(const Session& s, ProxyStream* inbound,
                                        ProxyStreamPtr t) const override {
        // Logged before the failure check, so a failing actor still leaves an entry;
        // AFailingActorStopsTheChain relies on this when it expects two calls.
        log_->push_back(
            {name_, format_socks_addr(s.destination), inbound != nullptr, t != nullptr, "stream"});
        if (fails_) co_return fail_other(name_ + " failed");
        // Wraps what it was given: "tls(tcp)".
        co_return std::make_unique<LabelStream>(name_ + "(" + (t ? label_of(t.get()) : "") + ")");
    }

private:
    std::string name_;
    ConnectAddress addr_;
    // Shared with the fixture and the other fakes. handle is const yet can still append, because
    // constness of the shared_ptr does not extend to the vector it points to.
    Log log_;
    bool fails_;
};

class FakeDatagram final : public OutboundDatagramHandler {
public:
    FakeDatagram(std::string name, ConnectAddress addr, DatagramTransportKind kind, Log log)
        : name_(std::move(name)), addr_(std::move(addr)), kind_(kind), log_(std::move(log)) {}
    ConnectAddress connect_address() const override { return addr_; }
    DatagramTransportKind transport_kind() const override { return kind_; }
    Task<Result<OutboundDatagramPtr>> handle(const Session& s,
                                             std::optional<OutboundTransport> t) const override {
        log_->push_back(
            {name_, format_socks_addr(s.destination), false, t.has_value(), "datagram"});
        // Uses the label_of overload for OutboundTransport, so unlike the stream fake's label this
        // one carries a "stream:" or "datagram:" prefix inside the parentheses.
        co_return std::make_unique<LabelDatagram>(name_ + "(" + (t ? label_of(*t) : "") + ")");
    }

private:
    std::string name_;
    ConnectAddress addr_;
    DatagramTransportKind kind_;
    Log log_;
};

const ConnectAddress kChained = ConnectAddress::chained();
ConnectAddress server(const std::string& host, std::uint16_t port, Network n = Network::Tcp) {
    return ConnectAddress::server(n, host, port);
}

// GoogleTest builds a new fixture for each test, so the log starts empty and index 0 is the first
// actor run by that test.
class ChainTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    Log log = std::make_shared<std::vector<Call>>();

    // The datagram handler is null, so a chain carrying datagrams can only use this actor through
    // its stream side.
    AnyOutboundHandler stream_only(const std::string& name, ConnectAddress addr,
                                   bool fails = false) {
        return std::make_shared<OutboundHandler>(
            name, LogColor{}, std::make_unique<FakeStream>(name, addr, log, fails), nullptr);
    }
    // A TLS-like layer: wraps streams, never dials, has no datagram side.
    AnyOutboundHandler tls(const std::string& name = "tls") { return stream_only(name, kChained); }
    // A trojan-like actor: both sides name its server, datagrams ride the stream.
    AnyOutboundHandler trojan(const std::string& name, const std::string& host) {
        return std::make_shared<OutboundHandler>(
            name, LogColor{}, std::make_unique<FakeStream>(name, server(host, 443), log, false),
            std::make_unique<FakeDatagram>(name, server(host, 443),
                                           DatagramTransportKind::OverStream, log));
    }
    // A shadowsocks-like actor: datagrams go over UDP to its own server.
    AnyOutboundHandler udp_actor(const std::string& name, const std::string& host) {
        return std::make_shared<OutboundHandler>(
            name, LogColor{}, std::make_unique<FakeStream>(name, server(host, 8388), log, false),
            std::make_unique<FakeDatagram>(name, server(host, 8388, Network::Udp),
                                           DatagramTransportKind::OverUdp, log));
    }

    // origin.test:8080 is the client's real target. It differs from the node addresses used in the
    // tests, so a logged destination shows whether an actor was given the target or the next hop.
    Session session() {
        Session s = new_default_session();
        s.destination = *socks_addr_from_host_port("origin.test", 8080);
        return s;
    }
};

TEST_F(ChainTest, TlsThenTrojanDialsTheNodeAndOnlyTrojanSeesTheRealDestination) {
    ChainOutboundStreamHandler chain({tls(), trojan("trojan", "node.test")});
    // The tls layer is chained and names no server, so the walk moves on to trojan and the address
    // to dial is node.test:443.
    EXPECT_EQ(chain.connect_address(), server("node.test", 443));
    ScriptedStream client({});
    auto r =
        test::run_task(ctx, chain.handle(session(), &client, std::make_unique<LabelStream>("tcp")));
    // An ASSERT, because the following lines dereference r and must not run on an error.
    ASSERT_TRUE(r) << r.error().message;
    // Labels read from the inside out: "tcp" is the connection passed in, tls wrapped it first,
    // and trojan wrapped the result.
    EXPECT_EQ(label_of(r->get()), "trojan(tls(tcp))");
    ASSERT_EQ(log->size(), 2u);
    // An actor before the last is told to reach the server named further along the chain; only the
    // last one gets the session's own destination and the inbound stream.
    EXPECT_EQ((*log)[0].destination, "node.test:443");
    EXPECT_FALSE((*log)[0].got_inbound);
    EXPECT_EQ((*log)[1].destination, "origin.test:8080");
    EXPECT_TRUE((*log)[1].got_inbound);
}

TEST_F(ChainTest, LaterNamingActorsDoNotChangeWhatIsDialled) {
    ChainOutboundStreamHandler chain({tls(), trojan("A", "a.test"), trojan("B", "b.test")});
    EXPECT_EQ(chain.connect_address(), server("a.test", 443));
    ScriptedStream client({});
    auto r =
        test::run_task(ctx, chain.handle(session(), &client, std::make_unique<LabelStream>("tcp")));
    ASSERT_TRUE(r);
    ASSERT_EQ(log->size(), 3u);
    // Destinations shift by one hop: tls is told a.test, A is told b.test, and B, being last, is
    // told origin.test.
    EXPECT_EQ((*log)[0].destination, "a.test:443");
    EXPECT_EQ((*log)[1].destination, "b.test:443");
    EXPECT_FALSE((*log)[1].got_inbound)
        << "a trojan actor that is not last gets no initial payload";
    EXPECT_EQ((*log)[2].destination, "origin.test:8080");
    EXPECT_TRUE((*log)[2].got_inbound);
}

TEST_F(ChainTest, OneActorBehavesLikeThatActor) {
    ChainOutboundStreamHandler s({trojan("T", "node.test")});
    ChainOutboundDatagramHandler d({udp_actor("ss", "ss.test")});
    EXPECT_EQ(s.connect_address(), server("node.test", 443));
    // The empty rest is all over UDP, so the datagram side's own address is used.
    EXPECT_EQ(d.connect_address(), server("ss.test", 8388, Network::Udp));
    EXPECT_EQ(d.transport_kind(), DatagramTransportKind::OverUdp);
    ScriptedStream client({});
    ASSERT_TRUE(
        test::run_task(ctx, s.handle(session(), &client, std::make_unique<LabelStream>("tcp"))));
    // The sole actor is also the last, so it gets the session's destination rather than its own
    // server's address.
    EXPECT_EQ((*log)[0].destination, "origin.test:8080");
    EXPECT_TRUE((*log)[0].got_inbound);
}

TEST_F(ChainTest, AllLayersChainedDialNothingAndTheFirstLayerGetsNoTransport) {
    ChainOutboundStreamHandler chain({tls("l1"), tls("l2")});
    // Neither layer names a server, so the walk runs off the end and yields none instead of a
    // chained address.
    EXPECT_EQ(chain.connect_address(), ConnectAddress::none());
    auto r = test::run_task(ctx, chain.handle(session(), nullptr, nullptr));
    ASSERT_TRUE(r);  // the fakes accept a missing transport; a real layer would fail here
    EXPECT_FALSE((*log)[0].got_transport);
    // The empty parentheses come from l1 receiving a null transport; l2 still gets l1's stream.
    EXPECT_EQ(label_of(r->get()), "l2(l1())");
}

TEST_F(ChainTest, EmptyChain) {
    ChainOutboundStreamHandler s({});
    ChainOutboundDatagramHandler d({});
    EXPECT_EQ(s.connect_address(), ConnectAddress::none());
    EXPECT_EQ(d.connect_address(), ConnectAddress::none());
    EXPECT_EQ(d.transport_kind(), DatagramTransportKind::Undetermined);

    // With no actors there is nothing to create a stream, so a null transport is an error, while a
    // supplied one comes back unchanged below.
    auto none = test::run_task(ctx, s.handle(session(), nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "chain tcp invalid input");
    auto same =
        test::run_task(ctx, s.handle(session(), nullptr, std::make_unique<LabelStream>("tcp")));
    ASSERT_TRUE(same);
    EXPECT_EQ(label_of(same->get()), "tcp");

    // An empty chain cannot turn a stream into datagrams, so only a transport that already holds a
    // datagram object passes through.
    auto no_dgram = test::run_task(
        ctx, d.handle(session(), OutboundTransport(std::make_unique<LabelStream>("tcp"))));
    ASSERT_FALSE(no_dgram);
    EXPECT_EQ(no_dgram.error().message, "no datagram");
    auto dgram = test::run_task(
        ctx, d.handle(session(), OutboundTransport(std::make_unique<LabelDatagram>("udp"))));
    ASSERT_TRUE(dgram);
    EXPECT_EQ(dynamic_cast<LabelDatagram*>(dgram->get())->label, "udp");
}

TEST_F(ChainTest, AFailingActorStopsTheChain) {
    ChainOutboundStreamHandler chain(
        {tls(), stream_only("broken", server("x.test", 1), true), tls("after")});
    auto r =
        test::run_task(ctx, chain.handle(session(), nullptr, std::make_unique<LabelStream>("tcp")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "broken failed");
    EXPECT_EQ(log->size(), 2u) << "actors after the failing one never run";

    // Both sides of this handler are null, and the absent stream side is reported as an error even
    // though a transport was supplied.
    ChainOutboundStreamHandler missing(
        {std::make_shared<OutboundHandler>("udp-only", LogColor{}, nullptr, nullptr)});
    auto m = test::run_task(
        ctx, missing.handle(session(), nullptr, std::make_unique<LabelStream>("tcp")));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "no tcp handler");
}

TEST_F(ChainTest, DatagramsOverTlsAndTrojanRideTheTlsStream) {
    ChainOutboundDatagramHandler chain({tls(), trojan("trojan", "node.test")});
    // Trojan carries datagrams over its stream, so its stream address is dialled over TCP.
    EXPECT_EQ(chain.connect_address(), server("node.test", 443));
    EXPECT_EQ(chain.transport_kind(), DatagramTransportKind::Undetermined)
        << "the first actor has no datagram side";
    auto r = test::run_task(
        ctx, chain.handle(session(), OutboundTransport(std::make_unique<LabelStream>("tcp"))));
    ASSERT_TRUE(r) << r.error().message;
    // The "stream:" prefix shows that trojan's datagram side received the tls stream itself, so
    // the switch to datagrams happens at the last actor.
    EXPECT_EQ(dynamic_cast<LabelDatagram*>(r->get())->label, "trojan(stream:tls(tcp))");
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ((*log)[0].side, "stream");
    EXPECT_EQ((*log)[0].destination, "node.test:443");
    EXPECT_EQ((*log)[1].side, "datagram");
    EXPECT_EQ((*log)[1].destination, "origin.test:8080");
}

TEST_F(ChainTest, DatagramActorNotLastUsesItsStreamSideUnlessTheRestIsOverUdp) {
    // trojan then an over-UDP actor: the rest after trojan is all over UDP, so trojan turns the
    // stream into a datagram object and the last actor wraps that object.
    ChainOutboundDatagramHandler over_udp({trojan("T", "t.test"), udp_actor("ss", "ss.test")});
    EXPECT_EQ(over_udp.connect_address(), server("t.test", 443));
    auto a = test::run_task(
        ctx, over_udp.handle(session(), OutboundTransport(std::make_unique<LabelStream>("tcp"))));
    ASSERT_TRUE(a);
    // Read from the inside, T's datagram side took the tcp stream and ss then took T's datagram
    // object. T was told ss.test:8388, the server named by the actor after it.
    EXPECT_EQ(dynamic_cast<LabelDatagram*>(a->get())->label, "ss(datagram:T(stream:tcp))");
    EXPECT_EQ((*log)[0].destination, "ss.test:8388");

    // Two trojan hops: the first hop stays a stream carrying the second.
    log->clear();
    // Both chains write to the same log, so it had to be emptied first or index 0 would still be
    // T's call. B carries datagrams over a stream, so A runs its stream side here, although it has
    // a datagram side too.
    ChainOutboundDatagramHandler two({trojan("A", "a.test"), trojan("B", "b.test")});
    auto b = test::run_task(
        ctx, two.handle(session(), OutboundTransport(std::make_unique<LabelStream>("tcp"))));
    ASSERT_TRUE(b);
    EXPECT_EQ(dynamic_cast<LabelDatagram*>(b->get())->label, "B(stream:A(tcp))");
    EXPECT_EQ((*log)[0].side, "stream");
    EXPECT_EQ((*log)[0].destination, "b.test:443");
    EXPECT_EQ((*log)[1].destination, "origin.test:8080");
}

TEST(ChainAddress, WalksPastChainedAndSideless) {
    // No handler runs in this test; the log is there only because the fakes' constructors take
    // one.
    Log log = std::make_shared<std::vector<Call>>();
    auto empty = std::make_shared<OutboundHandler>("none", LogColor{}, nullptr, nullptr);
    auto dgram_only = std::make_shared<OutboundHandler>(
        "d", LogColor{}, nullptr,
        std::make_unique<FakeDatagram>("d", server("d.test", 1, Network::Udp),
                                       DatagramTransportKind::OverUdp, log));
    auto layer = std::make_shared<OutboundHandler>(
        "l", LogColor{}, std::make_unique<FakeStream>("l", kChained, log, false), nullptr);
    Actors actors{empty, layer, dgram_only};
    // Index 0 has no sides and index 1 is chained, so the walk reaches index 2 and, finding no
    // stream side, takes its datagram address.
    EXPECT_EQ(first_actor_address(actors, 0), server("d.test", 1, Network::Udp));
    // An index equal to the list's size is accepted and means nothing is left to dial.
    EXPECT_EQ(first_actor_address(actors, 3), ConnectAddress::none());
    EXPECT_TRUE(actors_all_over_udp(actors, 2));
    // An empty remainder counts as all over UDP, which is why a single datagram actor uses its own
    // datagram address.
    EXPECT_TRUE(actors_all_over_udp(actors, 3));
    // The range from 1 includes the layer, which has no datagram side, and that alone makes the
    // answer false.
    EXPECT_FALSE(actors_all_over_udp(actors, 1));
    // From 0 the rest after position 0 is not all over UDP, so the datagram-only actor, which has
    // no stream side, is passed over.
    EXPECT_EQ(first_datagram_actor_address(actors, 0), ConnectAddress::none());
    // Starting at 1 leaves only the datagram actor after it, so the rest is all over UDP and its
    // datagram address counts.
    EXPECT_EQ(first_datagram_actor_address(actors, 1), server("d.test", 1, Network::Udp));
}

}  // namespace
}  // namespace vintrel::proxy::chain
