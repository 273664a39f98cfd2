#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "common/relay.h"
#include "common/race.h"
#include "proxy/amux/frame.h"
#include "proxy/amux/inbound.h"
#include "proxy/amux/session.h"
#include "support/memory_stream.h"
#include "support/relay_trips.h"
#include "support/run_task.h"

namespace vintrel::proxy::amux {
namespace {

using test::bytes;
using test::ScriptedStream;

std::string text(ConstByteSpan b) {
    return std::string(b.begin(), b.end());
}

TEST(MuxFrame, GoldenBytes) {
    EXPECT_EQ(encode_mux_frame(MuxFrame::fin(0x1234)), (Bytes{0x02, 0x12, 0x34}));
    EXPECT_EQ(encode_mux_frame(MuxFrame::data(1, bytes("abc"))),
              (Bytes{0x01, 0x00, 0x01, 0x00, 0x03, 0x61, 0x62, 0x63}));
    EXPECT_EQ(encode_mux_frame(MuxFrame::data(0xBEEF, {})), (Bytes{0x01, 0xBE, 0xEF, 0x00, 0x00}));
}

// Everything the reader makes of a script of reads: the frames, then the error that ended it.
std::pair<std::vector<MuxFrame>, IoError> read_all(std::deque<Bytes> reads) {
    boost::asio::io_context io;
    MuxFrameReader reader(std::make_shared<ScriptedStream>(std::move(reads)));
    return test::run_task(io, [&]() -> Task<std::pair<std::vector<MuxFrame>, IoError>> {
        std::vector<MuxFrame> frames;
        for (;;) {
            auto f = co_await reader.next();
            if (!f) co_return std::pair{std::move(frames), f.error()};
            frames.push_back(std::move(*f));
        }
    }());
}

TEST(MuxFrame, DecodesWhateverWayTheBytesArrive) {
    const Bytes wire = {0x01, 0x00, 0x01, 0x00, 0x03, 0x61, 0x62, 0x63,
                        0x02, 0x12, 0x34, 0x01, 0x00, 0x07, 0x00, 0x00};
    const std::vector<MuxFrame> want = {MuxFrame::data(1, bytes("abc")), MuxFrame::fin(0x1234),
                                        MuxFrame::data(7, {})};
    std::deque<Bytes> one_by_one;
    for (auto b : wire) one_by_one.push_back(Bytes{b});
    for (auto& script : {std::deque<Bytes>{wire}, one_by_one}) {
        auto [frames, end] = read_all(script);
        EXPECT_EQ(frames, want);
        EXPECT_EQ(end.kind, ErrorKind::Interrupted);
        EXPECT_EQ(end.message, "broken pipe");
    }
    // A full-size payload grows the buffer to what the frame needs.
    Bytes big = {0x01, 0x00, 0x02, 0xFF, 0xFF};
    big.resize(5 + 0xFFFF, 0x5A);
    auto [frames, end] = read_all({big});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Bytes(0xFFFF, 0x5A));
}

TEST(MuxFrame, Refusals) {
    struct Case {
        Bytes wire;
        std::size_t frames;
        std::string error;
    };
    const Case cases[] = {
        {{0x03, 0x00, 0x01, 0x00}, 0, "unknown frame type 3"},
        {{0x00}, 0, "unknown frame type 0"},
        {{0x02, 0x00, 0x01, 0xFF, 0x00}, 1, "unknown frame type 255"},
        {{0x01, 0x00, 0x01, 0x00, 0x05, 0x61}, 0, "broken pipe"},  // the peer closed inside a frame
        {{0x02, 0x00}, 0, "broken pipe"},
        {{}, 0, "broken pipe"},
    };
    for (const auto& c : cases) {
        auto [frames, end] = read_all({c.wire});
        EXPECT_EQ(frames.size(), c.frames) << c.error;
        EXPECT_EQ(end.message, c.error);
        EXPECT_EQ(end.kind, ErrorKind::Interrupted) << c.error;
    }
}

TEST(MuxFrame, WriterSendsEachFrameWhole) {
    boost::asio::io_context io;
    auto below = std::make_shared<ScriptedStream>(std::deque<Bytes>{}, 2);  // two bytes a write
    MuxFrameWriter writer(below);
    auto r = test::run_task(io, [&]() -> Task<Result<void>> {
        if (auto a = co_await writer.send(MuxFrame::data(1, bytes("abc"))); !a) co_return a;
        co_return co_await writer.send(MuxFrame::fin(1));
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(below->written(),
              (Bytes{0x01, 0x00, 0x01, 0x00, 0x03, 0x61, 0x62, 0x63, 0x02, 0x00, 0x01}));
    EXPECT_GE(below->flushes(), 2);
}

// ---- Sessions over an in-memory duplex stream ------------------------------------------------

struct Pair {
    std::unique_ptr<MuxConnector> connector;
    std::unique_ptr<MuxAcceptor> acceptor;
};

Task<Pair> make_pair(ConnectorLimits limits, std::size_t pipe = 1 << 20,
                     std::chrono::steady_clock::duration forget_delay = kForgetDelay) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = test::make_memory_pipe(ex, pipe);
    co_return Pair{std::make_unique<MuxConnector>(ex, std::move(a), limits, forget_delay),
                   std::make_unique<MuxAcceptor>(ex, std::move(b), forget_delay)};
}

// Polls `s` without waiting until a read of it fails (its table entry is forgotten); bounded.
Task<bool> until_forgotten(ProxyStream& s) {
    Bytes buf(8);
    for (int i = 0; i < 2000; ++i) {
        if (auto r = s.try_read(buf); r && !*r) co_return true;
        co_await common::sleep_for(std::chrono::milliseconds(5));
    }
    co_return false;
}

Task<std::string> read_some(ProxyStream& s) {
    Bytes buf(256);
    auto n = co_await s.read(buf);
    if (!n) co_return "error: " + n.error().message;
    co_return text(ConstByteSpan(buf).first(*n));
}

TEST(MuxSession, StreamsCarryBytesBothWaysAndEndWithFin) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto p = co_await make_pair({8, 8, 0, 0});
        auto one = p.connector->new_stream();
        auto two = p.connector->new_stream();
        EXPECT_NE(one->stream_id(), two->stream_id());
        EXPECT_TRUE(co_await write_all(*one, bytes("hello")));
        EXPECT_TRUE(co_await write_all(*two, bytes("world")));
        auto a = co_await p.acceptor->accept();
        auto b = co_await p.acceptor->accept();
        EXPECT_EQ(a->stream_id(), one->stream_id());
        EXPECT_EQ(b->stream_id(), two->stream_id());
        EXPECT_EQ(co_await read_some(*a), "hello");
        EXPECT_EQ(co_await read_some(*b), "world");
        EXPECT_TRUE(co_await write_all(*a, bytes("back")));
        EXPECT_EQ(co_await read_some(*one), "back");

        // A read buffer smaller than the chunk keeps the rest for the next read.
        EXPECT_TRUE(co_await write_all(*a, bytes("abcdef")));
        Bytes small(4);
        EXPECT_EQ(*co_await one->read(small), 4u);
        EXPECT_EQ(co_await read_some(*one), "ef");

        // One write is one frame of at most 65,535 bytes.
        Bytes big(100000, 7);
        EXPECT_EQ(*co_await two->write(big), 65535u);

        // The FIN reads as the end of data after what came before it.
        EXPECT_TRUE(co_await one->shutdown());
        EXPECT_EQ(co_await read_some(*a), "");
        EXPECT_TRUE(co_await write_all(*a, bytes("after")));  // the other direction still works
        EXPECT_EQ(co_await read_some(*one), "after");

        // A session that ends makes its streams fail.
        p.acceptor.reset();
        EXPECT_EQ(co_await read_some(*two), "error: broken pipe");
        EXPECT_TRUE(p.connector->is_spent() || !(p.connector->new_stream()));
        p.connector.reset();
        EXPECT_FALSE(co_await two->write(bytes("x")));
    }());
}

// The forget delay of the sessions that wait for it (not the 4 s of the engine's).
constexpr auto kShortForget = std::chrono::milliseconds(500);

TEST(MuxSession, EmptyWritesDropsAndForgottenIds) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto p = co_await make_pair({8, 8, 0, 0}, 1 << 20, kShortForget);
        // A write of nothing is a data frame with no payload: the peer reads it as end of data.
        auto one = p.connector->new_stream();
        EXPECT_EQ(*co_await one->write({}), 0u);
        auto a = co_await p.acceptor->accept();
        EXPECT_EQ(a->stream_id(), one->stream_id());
        EXPECT_EQ(co_await read_some(*a), "");

        // Dropping a stream without shutdown still ends it towards the peer, after what it
        // gathered: frames keep their order, so the peer has both before the next stream's bytes.
        auto two = p.connector->new_stream();
        EXPECT_TRUE(co_await write_all(*two, bytes("hi")));
        auto b = co_await p.acceptor->accept();
        EXPECT_EQ(co_await read_some(*b), "hi");
        auto held = two->try_write(bytes("!"), true);
        EXPECT_TRUE(held && *held && **held == 1u);
        two.reset();
        auto three = p.connector->new_stream();
        EXPECT_TRUE(co_await write_all(*three, bytes("z")));
        auto c = co_await p.acceptor->accept();
        EXPECT_EQ(co_await read_some(*c), "z");
        Bytes buf(8);
        auto rest = b->try_read(buf);
        EXPECT_TRUE(rest && *rest && **rest == 1u && buf[0] == '!');
        auto end = b->try_read(buf);
        EXPECT_TRUE(end && *end && **end == 0u);
        // A stream shut down first is not ended twice: frames keep their order, so a second FIN
        // would be there before what `a` sends next.
        EXPECT_TRUE(co_await c->shutdown());
        c.reset();
        EXPECT_TRUE(co_await write_all(*a, bytes("y")));
        EXPECT_EQ(co_await read_some(*one), "y");
        EXPECT_EQ(co_await read_some(*three), "");
        EXPECT_FALSE(three->try_read(buf));

        // A FIN one way leaves the other way open past the forget delay: a client that ended its
        // sending still gets the rest of its answer, and an upload goes on after the answer.
        // What was gathered goes out before the FIN.
        auto bye = a->try_write(bytes("bye"), true);
        EXPECT_TRUE(bye && *bye && **bye == 3u);
        EXPECT_TRUE(co_await a->shutdown());
        EXPECT_EQ(co_await read_some(*one), "bye");
        EXPECT_EQ(co_await read_some(*one), "");
        // Three forget delays: an entry forgotten after one would fail this write.
        co_await common::sleep_for(3 * kShortForget);
        EXPECT_TRUE(co_await write_all(*one, bytes("late")));
        EXPECT_EQ(co_await read_some(*a), "late");

        // Once both ways have ended the entry is forgotten a forget delay later on both sides:
        // reads then fail, and a frame for that id opens a new stream on the accepting side.
        EXPECT_TRUE(co_await one->shutdown());
        EXPECT_EQ(co_await read_some(*a), "");
        EXPECT_TRUE(co_await until_forgotten(*one));
        EXPECT_TRUE(co_await until_forgotten(*a));
        EXPECT_EQ(co_await read_some(*one), "error: broken pipe");
        EXPECT_EQ(co_await read_some(*a), "error: broken pipe");
        EXPECT_TRUE(co_await write_all(*one, bytes("again")));
        auto again = co_await p.acceptor->accept();
        EXPECT_EQ(again->stream_id(), one->stream_id());
        EXPECT_EQ(co_await read_some(*again), "again");
    }());
}

// When the table forgets an id, by the clock the sweep is given (no waiting here).
TEST(StreamTable, ForgetsOnceBothWaysEndedOrAfterTheBound) {
    using std::chrono::seconds;
    using End = StreamTable::End;
    const auto bound = seconds(30);
    struct Case {
        const char* what;
        std::vector<End> ends;
        seconds gone_after;  // from the last end; 0: never by itself
    };
    const Case cases[] = {
        {"both FINs", {End::LocalFin, End::PeerFin}, kForgetDelay},
        {"the peer's FIN, then ours", {End::PeerFin, End::LocalFin}, kForgetDelay},
        {"a dropped stream", {End::Dropped}, kForgetDelay},
        {"our FIN, then the drop", {End::LocalFin, End::Dropped}, kForgetDelay},
        {"only our FIN (the peer never sends its)", {End::LocalFin}, bound},
        {"only the peer's FIN, repeated", {End::PeerFin, End::PeerFin}, bound},
        {"nothing ended", {}, seconds(0)},
    };
    for (const auto& c : cases) {
        StreamTable table(bound);
        const auto serial = table.insert(7, std::make_shared<ChunkQueue>(4));
        bool sweep_started = false;
        for (End e : c.ends) sweep_started |= table.ended(7, e, serial).start_sweep;
        EXPECT_EQ(sweep_started, !c.ends.empty()) << c.what;
        const auto t0 = std::chrono::steady_clock::now();
        const auto next = table.sweep(t0 + seconds(1));
        EXPECT_TRUE(table.contains(7)) << c.what;
        if (c.gone_after == seconds(0)) {
            EXPECT_FALSE(next) << c.what;
            continue;
        }
        ASSERT_TRUE(next) << c.what;
        (void)table.sweep(t0 + c.gone_after - seconds(1));
        EXPECT_TRUE(table.contains(7)) << c.what;
        (void)table.sweep(t0 + c.gone_after + seconds(1));
        EXPECT_FALSE(table.contains(7)) << c.what;
    }

    // A drop names its own stream: the id opened again since keeps its entry.
    StreamTable table(bound);
    const auto old_serial = table.insert(9, std::make_shared<ChunkQueue>(4));
    auto fresh = std::make_shared<ChunkQueue>(4);
    table.insert(9, fresh);
    EXPECT_FALSE(table.ended(9, End::Dropped, old_serial).start_sweep);
    EXPECT_EQ(table.find(9), fresh);
    EXPECT_FALSE(table.ended(10, End::PeerFin).chunks) << "an unknown id";
}

TEST(MuxSession, AnIdInUseIsNeverHandedOut) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto p = co_await make_pair({100000, 100000, 0, 0});
        // 3,000 draws out of 65,536 ids collide with near certainty unless taken ids are drawn
        // again.
        std::vector<std::unique_ptr<MuxStream>> held;
        std::set<std::uint16_t> ids;
        for (int i = 0; i < 3000; ++i) {
            auto s = p.connector->new_stream();
            EXPECT_TRUE(s);
            if (!s) break;
            ids.insert(s->stream_id());
            held.push_back(std::move(s));
        }
        EXPECT_EQ(ids.size(), held.size());
    }());
}

TEST(MuxSession, ConnectorLimits) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        {
            auto none = co_await make_pair({0, 8, 0, 0});
            EXPECT_FALSE(none.connector->new_stream());
            EXPECT_TRUE(none.connector->is_spent());
            auto no_room = co_await make_pair({8, 0, 0, 0});
            EXPECT_FALSE(no_room.connector->new_stream());
            EXPECT_FALSE(no_room.connector->is_spent());
        }
        auto p = co_await make_pair({2, 1, 0, 0});
        auto first = p.connector->new_stream();
        EXPECT_TRUE(first);
        EXPECT_FALSE(p.connector->new_stream());  // concurrency 1
        EXPECT_FALSE(p.connector->is_spent());

        // A used-up connector stays in use while one of its streams is open.
        auto once = co_await make_pair({1, 8, 0, 0});
        auto only = once.connector->new_stream();
        EXPECT_TRUE(only);
        EXPECT_FALSE(once.connector->new_stream());
        EXPECT_FALSE(once.connector->is_spent());
        only.reset();
        EXPECT_TRUE(once.connector->is_spent());
        EXPECT_FALSE(once.connector->new_stream());

        // Received bytes count towards the limit once they reach a stream of this connector.
        auto recv = co_await make_pair({8, 8, 4, 0});
        auto out = recv.connector->new_stream();
        EXPECT_TRUE(co_await write_all(*out, bytes("?")));
        auto in = co_await recv.acceptor->accept();
        EXPECT_TRUE(co_await write_all(*in, bytes("hello")));
        EXPECT_EQ(co_await read_some(*out), "hello");
        EXPECT_FALSE(recv.connector->new_stream());
        EXPECT_FALSE(recv.connector->is_spent());
        out.reset();
        EXPECT_TRUE(recv.connector->is_spent());
    }());
}

// ---- What a careless or hostile peer can make a connection hold ------------------------------

Bytes frames_of(const std::vector<MuxFrame>& frames) {
    Bytes out;
    for (const auto& f : frames) append_mux_frame(out, f);
    return out;
}

// The task, then what its end made ready (the aborts of the sessions it dropped, which end their
// loops over the memory pipes), not the forget timers still waiting.
void run_settled(boost::asio::io_context& io, Task<void> task) {
    test::run_until_done(io, std::move(task));
    io.restart();
    for (int i = 0; i < 10000 && io.poll() > 0; ++i) {
    }
}

// Polls `done` every millisecond, for at most 10 s.
Task<bool> eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i)
        co_await common::sleep_for(std::chrono::milliseconds(1));
    co_return done();
}

TEST(MuxSession, FinsForUnknownIdsLeaveNothingBehind) {
    // 5,000 FINs for ids that were never opened start no timer: once the connection is gone the
    // context has nothing left to do, long before a forget delay.
    boost::asio::io_context io;
    bool checked = false;
    // Named, so that its captures outlive the spawn.
    auto flood_then_read = [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<MuxFrame> flood;
        for (int i = 0; i < 5000; ++i)
            flood.push_back(MuxFrame::fin(static_cast<std::uint16_t>(100 + i)));
        flood.push_back(MuxFrame::data(7, bytes("x")));
        auto acceptor = std::make_unique<MuxAcceptor>(
            ex, std::make_unique<ScriptedStream>(std::deque<Bytes>{frames_of(flood)}));
        auto seven = co_await acceptor->accept();  // every FIN before it has been handled
        EXPECT_EQ(co_await read_some(*seven), "x");
        // The connection's end, seen before the stream goes, leaves no entry to forget.
        EXPECT_EQ(co_await read_some(*seven), "error: broken pipe");
        checked = true;
    };
    boost::asio::co_spawn(io, flood_then_read(), boost::asio::detached);
    io.run_for(kForgetDelay / 2);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(io.stopped());
}

TEST(MuxSession, ARepeatedFinEndsTheStreamOnce) {
    boost::asio::io_context io;
    run_settled(io, []() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<MuxFrame> frames = {MuxFrame::data(7, bytes("x"))};
        for (int i = 0; i < 100; ++i) frames.push_back(MuxFrame::fin(7));
        frames.push_back(MuxFrame::data(8, bytes("y")));
        auto acceptor = std::make_unique<MuxAcceptor>(
            ex, std::make_unique<ScriptedStream>(std::deque<Bytes>{frames_of(frames)}));
        auto seven = co_await acceptor->accept();
        auto eight = co_await acceptor->accept();  // the FINs were all handled before it
        EXPECT_EQ(co_await read_some(*seven), "x");
        EXPECT_EQ(co_await read_some(*seven), "");
        // One end of data, not a queue full of them holding up the connection: then the end of
        // the connection.
        EXPECT_EQ(co_await read_some(*seven), "error: broken pipe");
        EXPECT_EQ(co_await read_some(*eight), "y");
    }());
}

TEST(MuxSession, ADroppedStreamGivesBackWhatWasQueuedForIt) {
    boost::asio::io_context io;
    run_settled(io, []() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [peer, end] = test::make_memory_pipe(ex, 1 << 20);
        auto acceptor = std::make_unique<MuxAcceptor>(ex, std::move(end));
        std::vector<MuxFrame> frames;
        for (int i = 0; i < 8; ++i) frames.push_back(MuxFrame::data(3, Bytes(1000, 'q')));
        frames.push_back(MuxFrame::data(4, bytes("z")));
        EXPECT_TRUE(co_await write_all(*peer, frames_of(frames)));
        auto three = co_await acceptor->accept();
        auto four = co_await acceptor->accept();
        EXPECT_EQ(acceptor->queued_bytes(), 8 * (1000 + kChunkOverhead) + 1 + kChunkOverhead);
        three.reset();  // say its session failed its handshake: no FIN came, and none will
        EXPECT_EQ(acceptor->queued_bytes(), 1 + kChunkOverhead);
        EXPECT_EQ(co_await read_some(*four), "z");
        EXPECT_EQ(acceptor->queued_bytes(), 0u);
    }());
}

TEST(MuxSession, OneConnectionQueuesAtMostItsBudgetAndLosesNothing) {
    // Eight streams of 12 frames of 60,000 bytes: 5.8 MB that nobody reads for a while.
    constexpr int kStreams = 8, kFrames = 12;
    constexpr std::size_t kPayload = 60000;
    std::deque<Bytes> script;
    for (int s = 1; s <= kStreams; ++s)
        for (int f = 0; f < kFrames; ++f)
            script.push_back(encode_mux_frame(MuxFrame::data(
                static_cast<std::uint16_t>(s), Bytes(kPayload, static_cast<std::uint8_t>(s)))));
    boost::asio::io_context io;
    run_settled(io, [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto acceptor =
            std::make_unique<MuxAcceptor>(ex, std::make_unique<ScriptedStream>(std::move(script)));
        auto first = co_await acceptor->accept();
        const std::size_t chunk = kPayload + kChunkOverhead;
        EXPECT_TRUE(co_await eventually(
            [&] { return acceptor->queued_bytes() + chunk > kQueuedBytesLimit; }));
        co_await test::yield_times(20);
        EXPECT_LE(acceptor->queued_bytes(), kQueuedBytesLimit);
        // Read one stream after the other: each read makes room for more.
        Bytes buf(1 << 16);
        for (int s = 1; s <= kStreams; ++s) {
            // Not a conditional expression: GCC 12 mishandles a co_await result inside one.
            std::unique_ptr<MuxStream> stream = std::move(first);
            if (s > 1) stream = co_await acceptor->accept();
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            std::size_t got = 0;
            bool same = true;
            while (got < kFrames * kPayload) {
                auto n = co_await stream->read(buf);
                EXPECT_TRUE(n && *n > 0);
                if (!n || *n == 0) co_return;
                same =
                    same && std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n),
                                        [s](std::uint8_t b) { return b == s; });
                got += *n;
            }
            EXPECT_TRUE(same) << s;
            EXPECT_EQ(got, kFrames * kPayload);
        }
    }());
}

TEST(MuxSession, StreamsBeyondTheBoundAreRefusedWithAFin) {
    constexpr std::size_t kExtra = 3;
    std::vector<MuxFrame> frames;
    for (std::size_t i = 0; i < kMaxAcceptedStreams + kExtra; ++i)
        frames.push_back(MuxFrame::data(static_cast<std::uint16_t>(i), bytes("o")));
    auto script = std::make_unique<ScriptedStream>(std::deque<Bytes>{frames_of(frames)});
    auto* raw = script.get();
    boost::asio::io_context io;
    run_settled(io, [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto acceptor = std::make_unique<MuxAcceptor>(ex, std::move(script));
        std::vector<std::unique_ptr<MuxStream>> taken;
        while (auto s = co_await acceptor->accept()) taken.push_back(std::move(s));
        EXPECT_EQ(taken.size(), kMaxAcceptedStreams);
        Bytes want;
        for (std::size_t i = kMaxAcceptedStreams; i < kMaxAcceptedStreams + kExtra; ++i)
            append_mux_frame(want, MuxFrame::fin(static_cast<std::uint16_t>(i)));
        EXPECT_TRUE(co_await eventually([&] { return raw->written().size() >= want.size(); }));
        EXPECT_EQ(raw->written(), want);
    }());
}

TEST(MuxSession, AStreamNobodyReadsMakesItsConnectionBusyAndNothingElse) {
    boost::asio::io_context io;
    run_settled(io, []() -> Task<void> {
        auto p = co_await make_pair({8, 8, 0, 0}, 4 << 20);
        auto paused = p.connector->new_stream();
        EXPECT_TRUE(co_await write_all(*paused, bytes("get")));
        auto far = co_await p.acceptor->accept();
        // More frames than the paused stream's queue holds.
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(co_await write_all(*far, Bytes(1000, 'd')));
        EXPECT_TRUE(co_await eventually([&] { return p.connector->busy(); }));
        // No new stream starts behind it, and asking does not wait.
        EXPECT_FALSE(p.connector->new_stream());
        EXPECT_FALSE(p.connector->is_spent());
        // Once it is read, the connection takes new streams again.
        Bytes buf(1 << 16);
        std::size_t got = 0;
        while (got < 20 * 1000) {
            auto n = co_await paused->read(buf);
            EXPECT_TRUE(n && *n > 0);
            if (!n || *n == 0) co_return;
            got += *n;
        }
        EXPECT_TRUE(co_await eventually([&] { return !p.connector->busy(); }));
        EXPECT_TRUE(p.connector->new_stream());
    }());
}

TEST(MuxSession, DroppingAnAcceptedStreamEndsItForTheOpener) {
    boost::asio::io_context io;
    run_settled(io, []() -> Task<void> {
        auto p = co_await make_pair({8, 8, 0, 0});
        auto out = p.connector->new_stream();
        EXPECT_TRUE(co_await write_all(*out, bytes("wrong password")));
        auto in = co_await p.acceptor->accept();
        EXPECT_EQ(co_await read_some(*in), "wrong password");
        in.reset();  // the session behind it gave up
        EXPECT_EQ(co_await read_some(*out), "");
    }());
}

// A peer that takes what is sent and never says a word, as a frozen process does: the kernel
// still buffers the bytes.
TEST(MuxSession, AStreamOnAConnectionInUseWaitsForAnAnswerOnlySoLong) {
    using namespace std::chrono_literals;
    boost::asio::io_context io;
    run_settled(io, []() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        ConnectorLimits limits{8, 8, 0, 0};
        limits.answer_timeout = 300ms;
        {
            auto [silent, end] = test::make_memory_pipe(ex, 1 << 20);
            MuxConnector connector(ex, std::move(end), limits);
            auto first = connector.new_stream();
            EXPECT_TRUE(co_await write_all(*first, bytes("hello")));
            auto later = connector.new_stream(true);
            EXPECT_TRUE(co_await write_all(*later, bytes("hello again")));
            Bytes buf(16);
            auto r = co_await later->read(buf);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
            }
            // Retired: no new stream, and it goes once its streams are closed.
            EXPECT_FALSE(connector.new_stream(true));
            EXPECT_FALSE(connector.is_spent());
            first.reset();
            later.reset();
            EXPECT_TRUE(connector.is_spent());
        }
        {
            // Any frame from the peer since the stream opened shows it alive: the stream then
            // waits as long as its session wants.
            auto [peer_end, end] = test::make_memory_pipe(ex, 1 << 20);
            MuxConnector connector(ex, std::move(end), limits);
            MuxAcceptor peer(ex, std::move(peer_end));
            auto first = connector.new_stream();
            EXPECT_TRUE(co_await write_all(*first, bytes("1")));
            auto one = co_await peer.accept();
            auto later = connector.new_stream(true);
            EXPECT_TRUE(co_await write_all(*later, bytes("2")));
            auto two = co_await peer.accept();
            EXPECT_TRUE(co_await write_all(*one, bytes("busy")));
            EXPECT_EQ(co_await read_some(*first), "busy");
            auto slow_answer = [&]() -> Task<void> {
                co_await common::sleep_for(600ms);
                EXPECT_TRUE(co_await write_all(*two, bytes("late")));
            };
            using namespace boost::asio::experimental::awaitable_operators;
            auto got = co_await (read_some(*later) && slow_answer());
            EXPECT_EQ(got, "late");
            EXPECT_TRUE(connector.new_stream(true));
        }
    }());
}

TEST(MuxSession, AcceptorHandsOutItsStreamsThroughTheSequence) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [a, b] = test::make_memory_pipe(ex, 4096);
        Session base = new_default_session();
        base.inbound_tag = "in";
        AMuxInboundStreamHandler handler({});
        auto t = co_await handler.handle(base, std::move(b));
        EXPECT_TRUE(t);
        auto& seq = std::get<IncomingSequencePtr>(*t);
        for (auto id : {7, 9}) {
            EXPECT_TRUE(co_await write_all(
                *a, encode_mux_frame(MuxFrame::data(static_cast<std::uint16_t>(id), bytes("x")))));
            auto item = co_await seq->next();
            auto& s = std::get<InboundStreamItem>(*item);
            EXPECT_EQ(s.session.stream_id, std::optional<std::uint64_t>(id));
            EXPECT_EQ(s.session.inbound_tag, "in");
            EXPECT_EQ(co_await read_some(*s.stream), "x");
        }
        a.reset();  // the connection ends: so does the sequence
        EXPECT_FALSE(co_await seq->next());
    }());
}

TEST(MuxSession, BulkTransferTakesTheFastPath) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto p = co_await make_pair({8, 8, 0, 0}, 8 << 20);
        auto out = p.connector->new_stream();
        EXPECT_TRUE(co_await write_all(*out, bytes("o")));
        auto in = co_await p.acceptor->accept();
        EXPECT_EQ(co_await read_some(*in), "o");

        // Writes go into the frame queue and reads come from the chunk queue without waiting
        // while there is room and data: only a full (or empty) queue sends the caller to the loop.
        constexpr std::size_t kChunk = 16 * 1024, kChunks = 128;
        Bytes sent, got, buf(kChunk);
        std::size_t trips = 0;
        for (std::size_t i = 0; i < kChunks; ++i) {
            Bytes chunk(kChunk, static_cast<std::uint8_t>(i));
            sent.insert(sent.end(), chunk.begin(), chunk.end());
            auto w = out->try_write(chunk, true);
            if (!w) {
                ++trips;
                w = co_await out->write(chunk);
            }
            EXPECT_TRUE(*w && **w == kChunk);
            while (auto r = in->try_read(buf)) {
                EXPECT_TRUE(*r);
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
            }
        }
        while (got.size() < sent.size()) {
            auto r = in->try_read(buf);
            if (!r) {
                ++trips;
                r = co_await in->read(buf);
            }
            EXPECT_TRUE(*r && **r > 0);
            if (!*r || **r == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
        }
        EXPECT_EQ(got, sent);
        // One trip per queue's worth of chunks at most, not one per chunk.
        EXPECT_LT(trips, kChunks / 4);
    }());
}

TEST(MuxSession, SmallWritesWithMoreAreGatheredIntoFrames) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto p = co_await make_pair({8, 8, 0, 0});
        auto out = p.connector->new_stream();
        EXPECT_TRUE(co_await write_all(*out, bytes("o")));
        auto in = co_await p.acceptor->accept();
        EXPECT_EQ(co_await read_some(*in), "o");

        // 100 writes of 1,000 bytes: six full frames, and the rest with the flush.
        Bytes sent;
        for (int i = 0; i < 100; ++i) {
            Bytes chunk(1000, static_cast<std::uint8_t>(i));
            sent.insert(sent.end(), chunk.begin(), chunk.end());
            // A write that fills a frame takes only what fits; the queue has room throughout.
            for (std::size_t pos = 0; pos < chunk.size();) {
                auto w = out->try_write(ConstByteSpan(chunk).subspan(pos), true);
                EXPECT_TRUE(w && *w && **w > 0);
                if (!w || !*w || **w == 0) co_return;
                pos += **w;
            }
        }
        EXPECT_TRUE(co_await out->flush());
        // What gathers last goes out before an empty write, the end of data for the peer.
        auto end = out->try_write(bytes("end"), true);
        EXPECT_TRUE(end && *end && **end == 3u);
        EXPECT_FALSE(out->try_write({}, false));
        EXPECT_EQ(*co_await out->write({}), 0u);
        sent.insert(sent.end(), {'e', 'n', 'd'});

        // A buffer larger than any frame reads one frame a time.
        Bytes got, buf(1 << 17);
        std::vector<std::size_t> frames;
        for (;;) {
            auto n = co_await in->read(buf);
            EXPECT_TRUE(n);
            if (!n || *n == 0) break;
            frames.push_back(*n);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, sent);
        const std::size_t full = MuxStream::kGatherLimit;
        EXPECT_EQ(frames, (std::vector<std::size_t>{full, full, full, full, full, full,
                                                    100000 - 6 * full, 3}));
    }());
}

// The relay on both ends, as on a client and a node: 4 MiB in 2 KiB chunks cross the connection
// in gathered frames, with far fewer event-loop handlers than chunks.
TEST(MuxSession, RelayedBulkMakesNoEventLoopTripPerChunk) {
    using namespace boost::asio::experimental::awaitable_operators;
    Bytes bulk(4 << 20);
    for (std::size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    constexpr std::size_t kRelayBuffer = 2048;
    const std::size_t chunks = bulk.size() / kRelayBuffer;
    test::SinkStream source(bulk), sink;
    auto relay = [](ProxyStream& a, ProxyStream& b) -> Task<void> {
        auto r = co_await common::copy_bidirectional_with_timeout(
            a, b, kRelayBuffer, std::chrono::seconds(30), std::chrono::seconds(30));
        EXPECT_TRUE(r);
    };
    // Named, so that its captures outlive the spawn.
    auto both_ends = [&]() -> Task<void> {
        auto p = co_await make_pair({8, 8, 0, 0}, 1 << 20);
        auto out = p.connector->new_stream();
        EXPECT_EQ(*co_await out->write({}), 0u);  // opens the stream on the accepting side
        auto in = co_await p.acceptor->accept();
        EXPECT_EQ(co_await read_some(*in), "");
        co_await (relay(source, *out) && relay(*in, sink));
    };
    const std::size_t handlers = test::handlers_to_finish(both_ends());
    EXPECT_EQ(sink.received, bulk);
    EXPECT_TRUE(test::no_trip_per_chunk(handlers, chunks));
}

}  // namespace
}  // namespace vintrel::proxy::amux
