#include "proxy/chain/inbound.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>

#include "app/fakes.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::chain {
namespace {

namespace asio = boost::asio;
using test::bytes;
using test::ScriptedStream;

constexpr const char* kTarget = "vintrel::proxy::chain::inbound";

// An actor that answers by a function of what it is given, and counts its calls.
class FakeStreamActor final : public InboundStreamHandler {
public:
    using Fn = std::function<Result<InboundTransport>(Session, ProxyStreamPtr)>;
    explicit FakeStreamActor(Fn fn) : fn_(std::move(fn)) {}
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override {
        ++calls;
        co_return fn_(std::move(session), std::move(stream));
    }
    mutable int calls = 0;

private:
    Fn fn_;
};

class FakeDatagram final : public InboundDatagram {
public:
    explicit FakeDatagram(std::string name) : name(std::move(name)) {}
    std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> split() override {
        return {};
    }
    Result<asio::ip::udp::socket> into_socket() override { return fail_other("fake"); }
    std::string name;
};

class FakeDatagramActor final : public InboundDatagramHandler {
public:
    explicit FakeDatagramActor(std::string rename) : rename_(std::move(rename)) {}
    Task<Result<InboundTransport>> handle(InboundDatagramPtr datagram) const override {
        auto* fake = static_cast<FakeDatagram*>(datagram.get());
        fake->name += rename_;
        Session s = new_default_session();
        s.inbound_tag = rename_;
        co_return InboundTransport{InboundDatagramItem{std::move(datagram), s}};
    }

private:
    std::string rename_;
};

// The items of an Incoming sequence, handed out in order.
class ScriptedIncoming final : public IncomingSequence {
public:
    explicit ScriptedIncoming(std::deque<IncomingItem> items) : items_(std::move(items)) {}
    Task<std::optional<IncomingItem>> next() override {
        if (items_.empty()) co_return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return std::optional<IncomingItem>{std::move(item)};
    }

private:
    std::deque<IncomingItem> items_;
};

Session tagged(std::string tag) {
    Session s = new_default_session();
    s.inbound_tag = std::move(tag);
    return s;
}

ProxyStreamPtr stream_of(std::string_view text) {
    return std::make_unique<ScriptedStream>(std::deque<Bytes>{bytes(text)});
}

std::string read_all(asio::io_context& io, ProxyStream& s) {
    Bytes buf(64);
    auto n = test::run_task(io, s.read(buf));
    return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : "error";
}

AnyInboundHandler record(std::shared_ptr<const InboundStreamHandler> s,
                         std::shared_ptr<const InboundDatagramHandler> d = nullptr) {
    return std::make_shared<InboundHandler>("actor", std::move(s), std::move(d));
}

// Appends `mark` to the session's tag and passes the stream on.
std::shared_ptr<FakeStreamActor> marker(std::string mark) {
    return std::make_shared<FakeStreamActor>(
        [mark](Session s, ProxyStreamPtr p) -> Result<InboundTransport> {
            s.inbound_tag += mark;
            return InboundTransport{InboundStreamItem{std::move(p), std::move(s)}};
        });
}

std::shared_ptr<FakeStreamActor> failing(std::string text) {
    return std::make_shared<FakeStreamActor>(
        [text](Session, ProxyStreamPtr) -> Result<InboundTransport> { return fail_other(text); });
}

TEST(ChainInbound, StreamRunsActorsInOrderAndStopsAtADatagram) {
    asio::io_context io;
    auto datagram_actor = std::make_shared<FakeStreamActor>(
        [](Session s, ProxyStreamPtr) -> Result<InboundTransport> {
            s.network = Network::Udp;
            return InboundTransport{
                InboundDatagramItem{std::make_unique<FakeDatagram>("udp"), std::move(s)}};
        });
    auto never = marker("!");
    ChainInboundStreamHandler chain({record(marker("a")), record(datagram_actor), record(never)});
    auto r = test::run_task(io, chain.handle(tagged("in:"), stream_of("x")));
    ASSERT_TRUE(r);
    auto& d = std::get<InboundDatagramItem>(*r);
    ASSERT_TRUE(d.session);
    EXPECT_EQ(d.session->inbound_tag, "in:a");
    EXPECT_EQ(d.session->network, Network::Udp);
    EXPECT_EQ(never->calls, 0);

    ChainInboundStreamHandler two({record(marker("a")), record(marker("b"))});
    auto s = test::run_task(io, two.handle(tagged("in:"), stream_of("payload")));
    ASSERT_TRUE(s);
    auto& item = std::get<InboundStreamItem>(*s);
    EXPECT_EQ(item.session.inbound_tag, "in:ab");
    EXPECT_EQ(read_all(io, *item.stream), "payload");
}

TEST(ChainInbound, EdgesOfTheStreamSide) {
    asio::io_context io;
    ChainInboundStreamHandler none({});
    auto r = test::run_task(io, none.handle(tagged("same"), stream_of("kept")));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<InboundStreamItem>(*r).session.inbound_tag, "same");

    auto empty =
        std::make_shared<FakeStreamActor>([](Session, ProxyStreamPtr) -> Result<InboundTransport> {
            return InboundTransport{EmptyTransport{}};
        });
    struct Case {
        const char* what;
        AnyInboundHandler actor;
        std::string want;
    } cases[] = {
        {"no stream side", record(nullptr, std::make_shared<FakeDatagramActor>("x")),
         "no tcp handler"},
        {"empty", record(empty), "invalid transport"},
        {"handshake fails", record(failing("bad hello")), "bad hello"},
    };
    for (auto& c : cases) {
        ChainInboundStreamHandler chain({record(marker("a")), c.actor});
        auto f = test::run_task(io, chain.handle(tagged(""), stream_of("x")));
        ASSERT_FALSE(f) << c.what;
        EXPECT_EQ(f.error().message, c.want) << c.what;
    }
}

TEST(ChainInbound, DatagramSideRunsDatagramActors) {
    asio::io_context io;
    ChainInboundDatagramHandler none({});
    auto r = test::run_task(io, none.handle(std::make_unique<FakeDatagram>("raw")));
    ASSERT_TRUE(r);
    auto& plain = std::get<InboundDatagramItem>(*r);
    EXPECT_FALSE(plain.session);

    ChainInboundDatagramHandler two({record(nullptr, std::make_shared<FakeDatagramActor>("+a")),
                                     record(nullptr, std::make_shared<FakeDatagramActor>("+b"))});
    auto t = test::run_task(io, two.handle(std::make_unique<FakeDatagram>("raw")));
    ASSERT_TRUE(t);
    auto& item = std::get<InboundDatagramItem>(*t);
    EXPECT_EQ(static_cast<FakeDatagram*>(item.datagram.get())->name, "raw+a+b");
    ASSERT_TRUE(item.session);
    EXPECT_EQ(item.session->inbound_tag, "+b");

    ChainInboundDatagramHandler missing({record(marker("a"))});
    auto m = test::run_task(io, missing.handle(std::make_unique<FakeDatagram>("raw")));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "no udp handler");
}

// Reads the stream's first byte before it answers, as a protocol's head read does.
class HeadReader final : public InboundStreamHandler {
public:
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override {
        std::uint8_t b = 0;
        auto n = co_await stream->read(ByteSpan(&b, 1));
        if (!n || *n == 0) co_return fail_other("no head");
        co_return InboundTransport{InboundStreamItem{std::move(stream), std::move(session)}};
    }
};

// The next item of a sequence whose stalled handshakes keep the context busy: the context runs
// only until the item is out.
std::optional<IncomingItem> next_while_stalled(asio::io_context& io, IncomingSequence& seq) {
    std::optional<IncomingItem> item;
    bool got = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            item = co_await seq.next();
            got = true;
        },
        asio::detached);
    io.restart();
    while (!got && io.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    if (!got) throw std::runtime_error("no item came out");
    return item;
}

// The sequence path: an actor that returns Incoming makes the chain hand back a sequence whose
// stream items run through the actors after it; a failing item is dropped and logged, a
// non-stream item is dropped with a warning, a datagram answer comes out as it is, and an actor
// answering with a sequence of its own ends the whole sequence.
TEST(ChainInbound, IncomingItemsPassThroughTheRemainingActors) {
    vintrel::testing::LogCapture log;
    asio::io_context io;
    auto demux =
        std::make_shared<FakeStreamActor>([](Session, ProxyStreamPtr) -> Result<InboundTransport> {
            std::deque<IncomingItem> items;
            items.emplace_back(InboundStreamItem{stream_of("one"), tagged("s1:")});
            items.emplace_back(
                InboundDatagramItem{std::make_unique<FakeDatagram>("stray"), std::nullopt});
            items.emplace_back(InboundStreamItem{stream_of("bad"), tagged("fail:")});
            items.emplace_back(InboundStreamItem{stream_of("udp"), tagged("udp:")});
            items.emplace_back(InboundStreamItem{stream_of("two"), tagged("s2:")});
            items.emplace_back(InboundStreamItem{stream_of("nest"), tagged("nest:")});
            items.emplace_back(InboundStreamItem{stream_of("never"), tagged("s3:")});
            return InboundTransport{
                IncomingSequencePtr(std::make_unique<ScriptedIncoming>(std::move(items)))};
        });
    // The actor after the multiplexer judges each item by the tag its session carries.
    auto judge = std::make_shared<FakeStreamActor>(
        [](Session s, ProxyStreamPtr p) -> Result<InboundTransport> {
            if (s.inbound_tag == "fail:") return fail_other("bad item");
            if (s.inbound_tag == "udp:")
                return InboundTransport{
                    InboundDatagramItem{std::make_unique<FakeDatagram>("assoc"), std::move(s)}};
            if (s.inbound_tag == "nest:")
                return InboundTransport{IncomingSequencePtr(
                    std::make_unique<ScriptedIncoming>(std::deque<IncomingItem>{}))};
            s.inbound_tag += "judged";
            return InboundTransport{InboundStreamItem{std::move(p), std::move(s)}};
        });
    ChainInboundStreamHandler chain(
        {record(marker("tls")), record(demux), record(judge), record(marker("+"))});
    auto r = test::run_task(io, chain.handle(tagged(""), stream_of("carrier")));
    ASSERT_TRUE(r);
    auto& seq = std::get<IncomingSequencePtr>(*r);

    std::vector<std::string> seen;
    for (int i = 0; i < 10; ++i) {
        auto item = test::run_task(io, seq->next());
        if (!item) break;
        if (auto* s = std::get_if<InboundStreamItem>(&*item)) {
            seen.push_back(s->session.inbound_tag + "=" + read_all(io, *s->stream));
        } else {
            auto& d = std::get<InboundDatagramItem>(*item);
            seen.push_back("datagram " + static_cast<FakeDatagram*>(d.datagram.get())->name);
        }
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"s1:judged+=one", "datagram assoc", "s2:judged+=two"}));
    EXPECT_FALSE(test::run_task(io, seq->next()));  // it stays ended
    auto messages = log.messages(kTarget);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"unexpected non-stream chain inbound incoming transport",
                                        "chain inbound incoming error: bad item",
                                        "unexpected chain inbound incoming transport"}));
}

// A sequence from the last actor has no actor left to run: its items pass through unchanged.
TEST(ChainInbound, IncomingFromTheLastActorPassesThrough) {
    asio::io_context io;
    auto demux =
        std::make_shared<FakeStreamActor>([](Session, ProxyStreamPtr) -> Result<InboundTransport> {
            std::deque<IncomingItem> items;
            items.emplace_back(InboundStreamItem{stream_of("one"), tagged("s1")});
            return InboundTransport{
                IncomingSequencePtr(std::make_unique<ScriptedIncoming>(std::move(items)))};
        });
    ChainInboundStreamHandler chain({record(demux)});
    auto r = test::run_task(io, chain.handle(tagged(""), stream_of("carrier")));
    ASSERT_TRUE(r);
    auto& seq = std::get<IncomingSequencePtr>(*r);
    auto item = test::run_task(io, seq->next());
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<InboundStreamItem>(*item).session.inbound_tag, "s1");
    EXPECT_FALSE(test::run_task(io, seq->next()));
}

// A stream whose handshake never completes (its client opened it and sent nothing) holds up none
// of the streams after it.
TEST(ChainInbound, AStalledHandshakeHoldsUpNoOtherStream) {
    asio::io_context io;
    auto [silent, far] = test::make_memory_pipe(io.get_executor(), 64);
    auto demux = std::make_shared<FakeStreamActor>(
        [&silent](Session, ProxyStreamPtr) -> Result<InboundTransport> {
            std::deque<IncomingItem> items;
            items.emplace_back(InboundStreamItem{std::move(silent), tagged("stalled")});
            items.emplace_back(InboundStreamItem{stream_of("head"), tagged("ready")});
            return InboundTransport{
                IncomingSequencePtr(std::make_unique<ScriptedIncoming>(std::move(items)))};
        });
    ChainInboundStreamHandler chain({record(demux), record(std::make_shared<HeadReader>())});
    auto r = test::run_task(io, chain.handle(tagged(""), stream_of("carrier")));
    ASSERT_TRUE(r);
    auto& seq = std::get<IncomingSequencePtr>(*r);
    auto item = next_while_stalled(io, *seq);
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<InboundStreamItem>(*item).session.inbound_tag, "ready");
    seq.reset();  // the stalled handshake is dropped with its stream
    far.reset();
    io.run_for(std::chrono::milliseconds(50));
}

// Streams that open and send nothing: each is dropped at the deadline, and past the bound an
// address's further streams are refused at once, from whichever of its connections they come,
// while another address's go on; the node's bound holds over all addresses and sequences.
TEST(ChainInbound, StreamHandshakesHaveADeadlineAndABoundPerAddressAndNode) {
    struct Case {
        const char* what;
        HandshakeBound::Limits limits;
        std::vector<const char*> silent;  // the addresses of the silent streams, in order
        const char* other;                // the address of a stream that completes
        std::vector<bool> refused;        // of the silent streams
        bool other_refused;
    };
    const Case cases[] = {
        {"per address",
         {.per_address = 2, .per_network = 100, .per_node = 100},
         {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
         "10.0.0.2",
         {false, false, true},
         false},
        // One host may own a whole network: its addresses count together, another network's not.
        {"per IPv4 /24",
         {.per_address = 100, .per_network = 2, .per_node = 100},
         {"10.0.0.1", "10.0.0.3", "10.0.0.254"},
         "10.0.1.1",
         {false, false, true},
         false},
        {"per IPv6 /64",
         {.per_address = 100, .per_network = 2, .per_node = 100},
         {"2001:db8::1", "2001:db8::2:0:0:1", "2001:db8::ffff:0:0:1"},
         "2001:db8:0:1::1",
         {false, false, true},
         false},
        {"per IPv4 /24, mapped into IPv6",
         {.per_address = 100, .per_network = 2, .per_node = 100},
         {"10.0.0.1", "::ffff:10.0.0.2", "10.0.0.3"},
         "2001:db8::1",
         {false, false, true},
         false},
        {"per node",
         {.per_address = 100, .per_network = 100, .per_node = 2},
         {"10.0.1.1", "10.0.3.1", "10.0.4.1"},
         "10.0.2.1",
         {false, false, true},
         true},
    };
    for (const auto& c : cases) {
        vintrel::testing::LogCapture log;
        asio::io_context io;
        auto bound = std::make_shared<HandshakeBound>(c.limits);
        std::vector<ProxyStreamPtr> clients;  // the far ends of the silent streams
        std::deque<IncomingItem> items;
        std::uint16_t port = 4000;
        auto from = [&port](const char* ip, std::string tag) {
            Session s = tagged(std::move(tag));
            s.source = SocketAddr(asio::ip::make_address(ip), port++);  // a connection each
            return s;
        };
        for (const char* ip : c.silent) {
            auto [near, far] = test::make_memory_pipe(io.get_executor(), 64);
            items.emplace_back(InboundStreamItem{std::move(near), from(ip, "silent")});
            clients.push_back(std::move(far));
        }
        items.emplace_back(InboundStreamItem{stream_of("head"), from(c.other, "other")});
        ChainIncoming seq(
            std::make_unique<ScriptedIncoming>(std::move(items)),
            {record(std::make_shared<HeadReader>())},
            StreamHandshakeLimits{.deadline = std::chrono::seconds(2), .bound = bound});
        auto refusals = [&] {
            return static_cast<std::size_t>(std::ranges::count_if(
                log.messages(kTarget),
                [](const std::string& m) { return m.find("at the bound") != m.npos; }));
        };
        const std::size_t want_refusals = c.other_refused ? 2 : 1;
        std::optional<IncomingItem> item;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                item = co_await seq.next();
                done = true;
            },
            asio::detached);
        // Everything but the deadlines happens at once.
        for (int i = 0; i < 500 && (refusals() < want_refusals || (!c.other_refused && !item)); ++i)
            io.run_one_for(std::chrono::milliseconds(10));
        EXPECT_EQ(refusals(), want_refusals) << c.what;
        EXPECT_EQ(item.has_value(), !c.other_refused) << c.what;
        if (item) {
            EXPECT_EQ(std::get<InboundStreamItem>(*item).session.inbound_tag, "other");
        }
        Bytes buf(8);
        auto ended = [&](std::size_t i) {
            auto r = clients[i]->try_read(buf);
            return r && *r && **r == 0;
        };
        // A refused stream's client sees the end already.
        for (std::size_t i = 0; i < clients.size(); ++i)
            EXPECT_EQ(ended(i), c.refused[i]) << c.what << " " << i;
        EXPECT_EQ(bound->in_handshake(), 2u) << c.what;
        // The others end at the deadline, and leave the bound.
        auto all_ended = [&] {
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (!ended(i)) return false;
            return true;
        };
        for (int i = 0; i < 500 && !all_ended(); ++i) io.run_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(all_ended()) << c.what;
        EXPECT_EQ(bound->in_handshake(), 0u) << c.what;
        EXPECT_EQ(bound->in_handshake(asio::ip::make_address("10.0.0.1")), 0u) << c.what;
        EXPECT_EQ(
            std::ranges::count(log.messages(kTarget), "chain inbound incoming error: timed out"), 2)
            << c.what;
        // With the other stream refused too, the sequence has ended with its last handshake.
        for (int i = 0; i < 500 && !done; ++i) io.run_one_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(done) << c.what;
    }
}

// A sequence that never yields: a multiplexed connection on which the client opens no stream.
class SilentIncoming final : public IncomingSequence {
public:
    Task<std::optional<IncomingItem>> next() override {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::nullopt;
    }
};

// One connection's sequence that carries no stream through its handshakes ends at the deadline
// (and with it the connection); one that did carry a stream may then stay idle.
TEST(ChainInbound, AConnectionWithoutAStreamEndsAtTheDeadline) {
    vintrel::testing::LogCapture log;
    asio::io_context io;
    const StreamHandshakeLimits limits{.first_stream_deadline = std::chrono::milliseconds(100)};
    auto idle = std::make_unique<ChainIncoming>(std::make_unique<SilentIncoming>(),
                                                InboundActors{record(marker("+"))}, limits);
    EXPECT_FALSE(test::run_task(io, [&]() -> Task<bool> {
        auto item = co_await idle->next();
        idle.reset();  // as the listener drops it: the connection goes
        co_return item.has_value();
    }()));
    EXPECT_EQ(log.messages(kTarget),
              (std::vector<std::string>{
                  "chain inbound incoming error: no stream within the handshake deadline"}));

    std::deque<IncomingItem> one;
    one.emplace_back(InboundStreamItem{stream_of("x"), tagged("first")});
    ChainIncoming used(std::make_unique<ScriptedIncoming>(std::move(one)), {record(marker("+"))},
                       limits);
    auto item = test::run_task(io, used.next());
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<InboundStreamItem>(*item).session.inbound_tag, "first+");
    // The inner sequence has ended: so does this one, at once and without a time-out.
    EXPECT_FALSE(test::run_task(io, used.next()));
    EXPECT_EQ(log.messages(kTarget).size(), 1u);
}

}  // namespace
}  // namespace vintrel::proxy::chain
