#include "common/relay.h"

#include "app/fakes.h"
#include "common/race.h"
#include "common/tcp_stream.h"
#include "common/turns.h"
#include "support/gated_stream.h"
#include "support/memory_stream.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::GatedStream;
using testing::run_task;
using testing::ScriptedStream;
using Totals = std::pair<std::uint64_t, std::uint64_t>;

TEST(AllocCopyBuffer, ZeroFilledOrAnError) {
    auto b = alloc_copy_buffer(4096);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 4096u);
    EXPECT_TRUE(std::all_of(b->begin(), b->end(), [](auto x) { return x == 0; }));
    EXPECT_TRUE(alloc_copy_buffer(0)->empty());
    auto huge = alloc_copy_buffer(SIZE_MAX);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().message.starts_with("new buffer failed: ")) << huge.error().message;
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// Client <-> relay <-> server over two memory pipes with small buffers, so reads and writes are
// short and interleave: both directions arrive byte-exact and the totals match.
TEST(CopyBidirectional, BothWaysByteExactThroughShortReadsAndWrites) {
    asio::io_context io;
    auto ex = io.get_executor();
    auto [client, relay_a] = test::make_memory_pipe(ex, 61);
    auto [relay_b, server] = test::make_memory_pipe(ex, 37);
    const Bytes up = pattern(300000), down = pattern(200001);

    auto client_side = [&]() -> Task<Result<Bytes>> {
        auto send = [&]() -> Task<Result<void>> {
            if (auto w = co_await write_all(*client, up); !w) co_return w;
            co_return co_await client->shutdown();
        };
        auto [w, r] = co_await (send() && testing::read_all(*client));
        if (!w) co_return fail(w.error());
        co_return r;
    };
    auto server_side = [&]() -> Task<Result<Bytes>> {
        auto send = [&]() -> Task<Result<void>> {
            if (auto w = co_await write_all(*server, down); !w) co_return w;
            co_return co_await server->shutdown();
        };
        auto [w, r] = co_await (send() && testing::read_all(*server));
        if (!w) co_return fail(w.error());
        co_return r;
    };
    auto all = [&]() -> Task<std::tuple<Result<Totals>, Result<Bytes>, Result<Bytes>>> {
        auto [t, c, s] =
            co_await (copy_bidirectional_with_timeout(*relay_a, *relay_b, 1000, 10s, 10s) &&
                      client_side() && server_side());
        co_return std::tuple{std::move(t), std::move(c), std::move(s)};
    };
    auto [totals, got_down, got_up] = run_task(io, all());
    ASSERT_TRUE(totals) << totals.error().message;
    EXPECT_EQ(totals->first, up.size());
    EXPECT_EQ(totals->second, down.size());
    ASSERT_TRUE(got_up && got_down);
    EXPECT_EQ(*got_up, up);
    EXPECT_EQ(*got_down, down);
}

// The client half-closes after its request while the server never ends: the downlink is cut the
// downlink time-out after the uplink ended, with the bytes written until then, and the client's
// stream is still shut down.
TEST(CopyBidirectional, HalfCloseCutsTheOtherDirectionAfterItsTimeout) {
    asio::io_context io;
    ScriptedStream client({bytes_of("request")});
    GatedStream server(io.get_executor());
    server.push("first part");
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_task(io, copy_bidirectional_with_timeout(client, server, 64, 10s, 300ms));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Totals{7, 10}));
    EXPECT_EQ(testing::text_of(server.written), "request");
    EXPECT_TRUE(server.shut_down);
    EXPECT_EQ(testing::text_of(client.written), "first part");
    EXPECT_TRUE(client.shut_down);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s);
}

// The same half-close from a client that then reads nothing at all: the cut downlink's write and
// the client's shutdown both wait on it, and the relay still ends soon after the deadline instead
// of holding the session for as long as the client stays silent.
TEST(CopyBidirectional, ACutDirectionWhoseReaderTakesNothingStillEnds) {
    asio::io_context io;
    vintrel::test::GatedStream client(
        std::make_unique<ScriptedStream>(std::vector<Bytes>{bytes_of("request")}),
        io.get_executor());
    client.shut();
    GatedStream server(io.get_executor());
    server.push("first part");
    auto r =
        run_task(io, with_timeout(copy_bidirectional_with_timeout(client, server, 64, 10s, 200ms),
                                  30s, "the relay held on"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first, 7u);
    EXPECT_EQ(testing::text_of(server.written), "request");
    EXPECT_TRUE(server.shut_down);
}

TEST(CopyBidirectional, OutboundClosingFirstGivesTheUplinkItsTimeout) {
    asio::io_context io;
    GatedStream client(io.get_executor());
    ScriptedStream server({bytes_of("bye")});
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_task(io, copy_bidirectional_with_timeout(client, server, 64, 200ms, 10s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Totals{0, 3}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    EXPECT_TRUE(server.shut_down);
}

TEST(CopyBidirectional, BothEndingAtOnceReturnsWithoutWaitingForADeadline) {
    asio::io_context io;
    ScriptedStream a({bytes_of("ping")}), b({bytes_of("pong!")});
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_task(io, copy_bidirectional_with_timeout(a, b, 2048, 30s, 30s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Totals{4, 5}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(a.shut_down && b.shut_down);
}

TEST(CopyBidirectional, FirstErrorEndsTheRelayEvenWhileTheOtherWayIsIdle) {
    asio::io_context io;
    struct Case {
        const char* what;
        std::optional<IoError> write_error, shutdown_error;
        std::optional<std::size_t> max_write;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"write fails", IoError(ErrorKind::BrokenPipe, "broken pipe"), {}, {}, "broken pipe"},
        {"write takes nothing", {}, {}, 0, "write zero byte into writer"},
        {"shutdown fails", {}, IoError(ErrorKind::Other, "shutdown failed"), {}, "shutdown failed"},
    };
    for (const auto& c : cases) {
        GatedStream client(io.get_executor());  // never sends, never ends
        ScriptedStream server({bytes_of("data")});
        // The downlink writes to the client and fails there; a failing shutdown of the server
        // comes when the uplink is cut by its time-out.
        client.write_error = c.write_error;
        client.max_write = c.max_write;
        server.shutdown_error = c.shutdown_error;
        auto r = run_task(io, copy_bidirectional_with_timeout(client, server, 64, 200ms, 10s));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.want) << c.what;
    }
}

TEST(CopyBidirectional, ZeroBufferEndsBothWaysAtOnce) {
    asio::io_context io;
    ScriptedStream a({bytes_of("never read")}), b({bytes_of("never read either")});
    auto r = run_task(io, copy_bidirectional_with_timeout(a, b, 0, 30s, 30s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Totals{0, 0}));
    EXPECT_TRUE(a.shut_down && b.shut_down);
    EXPECT_TRUE(a.read_sizes.empty() && b.read_sizes.empty());
}

// A reader whose input comes in bursts: the chunks of one burst are there at once, and each burst
// comes only after a real wait, as if the peer had been waited for. With `fast` a non-blocking read
// gets the chunks of a burst; without it the stream has no fast path and its awaited reads
// complete at once within a burst. As a writer it logs each write ("w" size, "+" for the
// hold-back hint) and flush ("F").
class BurstStream final : public ProxyStream {
public:
    explicit BurstStream(std::vector<std::vector<std::string>> bursts, bool fast = true)
        : bursts_(bursts.begin(), bursts.end()), fast_(fast) {}

    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        if (!fast_ || ready_.empty()) return std::nullopt;
        return take(buf);
    }
    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (ready_.empty() && !bursts_.empty()) {
            asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
            co_await wait.async_wait(asio::use_awaitable);
            ready_.assign(bursts_.front().begin(), bursts_.front().end());
            bursts_.pop_front();
        }
        co_return take(buf);
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override {
        log += " w" + std::to_string(buf.size()) + (more ? "+" : "");
        return buf.size();
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        co_return *try_write(buf, false);
    }
    Task<Result<void>> flush() override {
        log += " F";
        co_return Result<void>{};
    }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }

    std::string log;

private:
    std::size_t take(ByteSpan buf) {
        if (ready_.empty()) return 0;
        auto n = std::min(buf.size(), ready_.front().size());
        std::copy_n(ready_.front().begin(), n, buf.begin());
        ready_.front().erase(0, n);
        if (ready_.front().empty()) ready_.pop_front();
        return n;
    }

    std::deque<std::vector<std::string>> bursts_;
    std::deque<std::string> ready_;
    bool fast_;
};

// Chunks that follow at once go out back to back, those that fill the buffer with the hint that
// more follows; the writer is flushed when the reader has to be waited for, and at the end (the
// end of the stream itself came at once, so no flush before it). A reader without a fast path
// gets exactly the same flushes: its reads that complete at once do not count as waits.
TEST(CopyBidirectional, FlushesOnlyWhenTheReaderHasToBeWaitedFor) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast path" : "no fast path");
        asio::io_context io;
        BurstStream a({{"ab", "cd", "e"}, {"fg"}, {"h", "ij"}}, fast), b({});
        auto r = run_task(io, copy_bidirectional_with_timeout(a, b, 2, 10s, 10s));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, (Totals{10, 0}));
        EXPECT_EQ(b.log, " w2+ w2+ w1 F w2+ F w1 w2+ F");
    }
}

// A reader that always has bytes at once until `total` have gone, then ends; as a writer it takes
// everything at once. Nothing it does ever waits, so only the relay's own bound makes it yield.
class EverReady final : public ProxyStream {
public:
    explicit EverReady(std::size_t total) : total_(total) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override { co_return give(buf); }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override { return give(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override { co_return buf.size(); }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool) override {
        return buf.size();
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    // Ends the stream at its next read (for one made endless).
    void finish() { total_ = given; }
    std::size_t given = 0;

private:
    Result<std::size_t> give(ByteSpan buf) {
        const std::size_t n = std::min(buf.size(), total_ - given);
        given += n;
        return n;
    }
    std::size_t total_;
};

// One end of a tunnel that answers once and then idles: its reads give `first` bytes the first time
// (none when empty), then wait until released, then end. Writes are taken whole. The client's end
// carries the tunnel's new tunnel.
class AnswerThenIdle final : public ProxyStream {
public:
    AnswerThenIdle(asio::steady_timer& release, std::size_t first, NewTunnel* new_tunnel = nullptr)
        : release_(release), first_(first), new_tunnel_(new_tunnel) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (first_ > 0) {
            const std::size_t n = std::min(first_, buf.size());
            first_ = 0;
            co_return n;
        }
        auto [ec] = co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_return std::size_t{0};
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override { co_return buf.size(); }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    NewTunnel* new_tunnel() override { return new_tunnel_; }

private:
    asio::steady_timer& release_;
    std::size_t first_;
    NewTunnel* new_tunnel_;
};

// Several relays whose readers never wait, beside a task that only wants to run now and then (a new
// connection's next step): between two of its runs the relays together move at most one turn's
// bytes (plus the chunk that crossed the bound), however many of them there are, and every relay
// still gets all its bytes through. The turn is short while a new tunnel is being set up or waits
// to be accepted, long while none is: also beside a tunnel that got its first answer and idles,
// one whose set-up waits for its client's first byte, and one set up longer ago than the bound.
// A connection that knocks while the relays already take long turns (the listener was looked at
// and found empty) turns them short once the loop looks again.
TEST(CopyBidirectional, ADirectionThatNeverWaitsYieldsAfterATurnOfBytes) {
    constexpr std::size_t kBuf = 16 << 10, kEach = 16 << 20;
    constexpr int kRelays = 4;
    enum class Beside {
        SettingUp,
        WaitingToBeAccepted,
        None,
        AnsweredThenIdle,
        Held,
        PastBound,
        KnocksLater
    };
    for (const auto beside :
         {Beside::SettingUp, Beside::WaitingToBeAccepted, Beside::None, Beside::AnsweredThenIdle,
          Beside::Held, Beside::PastBound, Beside::KnocksLater}) {
        SCOPED_TRACE(static_cast<int>(beside));
        const bool short_turns =
            beside == Beside::SettingUp || beside == Beside::WaitingToBeAccepted;
        const std::size_t turn = short_turns ? kTurnBytes : kLongTurnBytes;
        asio::io_context io;
        // A listener with a connection in its backlog that nobody accepts.
        asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket knocking(io);
        std::optional<WatchedListener> watched;
        if (beside == Beside::WaitingToBeAccepted) knocking.connect(listener.local_endpoint());
        if (beside == Beside::WaitingToBeAccepted || beside == Beside::KnocksLater)
            watched.emplace(io.get_executor(), listener.native_handle());
        std::optional<NewTunnel> new_tunnel;
        if (beside != Beside::None && beside != Beside::WaitingToBeAccepted &&
            beside != Beside::KnocksLater)
            new_tunnel.emplace(io.get_executor());
        if (beside == Beside::Held) new_tunnel->hold();
        if (beside == Beside::PastBound) {
            const auto limit = std::chrono::steady_clock::now() + 20 * kSetUpBound;
            while (new_tunnel->active() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(kSetUpBound / 10);
            ASSERT_FALSE(new_tunnel->active());
        }
        // The tunnel of that set-up: its answer's first byte comes, then both ways idle until the
        // downloads are through.
        asio::steady_timer release(io, asio::steady_timer::time_point::max());
        AnswerThenIdle idle_client(release, 0, new_tunnel ? &*new_tunnel : nullptr),
            idle_server(release, 1);
        std::optional<Result<Totals>> idle_result;
        if (beside == Beside::AnsweredThenIdle) {
            asio::co_spawn(
                io,
                [&]() -> Task<void> {
                    idle_result = co_await copy_bidirectional_with_timeout(idle_client, idle_server,
                                                                           kBuf, 10s, 10s);
                },
                asio::detached);
        }
        // Beside a late knock the sources give until the observer has seen the turns go short
        // (however long the loop took to look at the listener again), then end.
        const bool endless = beside == Beside::KnocksLater;
        std::vector<std::unique_ptr<EverReady>> sources, sinks;
        for (int i = 0; i < kRelays; ++i) {
            sources.push_back(std::make_unique<EverReady>(endless ? SIZE_MAX : kEach));
            sinks.push_back(std::make_unique<EverReady>(0));
        }
        auto moved = [&] {
            std::size_t n = 0;
            for (auto& s : sources) n += s->given;
            return n;
        };
        int running = kRelays;
        std::size_t worst = 0, runs = 0;
        bool finished = false;
        // What the relays moved between two runs of the observer once the late knock came.
        std::vector<std::size_t> after_knock;
        std::vector<Result<Totals>> results(kRelays);
        for (int i = 0; i < kRelays; ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> Task<void> {
                    results[i] = co_await copy_bidirectional_with_timeout(*sources[i], *sinks[i],
                                                                          kBuf, 10s, 10s);
                    --running;
                },
                asio::detached);
        }
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                for (std::size_t last = moved(); running > 0; ++runs) {
                    co_await asio::post(asio::use_awaitable);
                    if (knocking.is_open() && beside == Beside::KnocksLater)
                        after_knock.push_back(moved() - last);
                    worst = std::max(worst, moved() - last);
                    last = moved();
                    if (endless && !finished) {
                        // Twenty short turns in a row after the knock, or give up after a bound.
                        const bool shortened =
                            after_knock.size() >= 20 &&
                            std::all_of(after_knock.end() - 20, after_knock.end(),
                                        [](std::size_t n) { return n <= kTurnBytes + kBuf; });
                        if (shortened || last >= (std::size_t{4} << 30)) {
                            finished = true;
                            for (auto& s : sources) s->finish();
                        }
                    }
                    // Once a long turn has been seen.
                    if (beside == Beside::KnocksLater && !knocking.is_open() &&
                        worst > kTurnBytes + kBuf)
                        knocking.connect(listener.local_endpoint());
                }
                release.cancel();
            },
            asio::detached);
        io.run_for(60s);
        ASSERT_EQ(running, 0);
        for (auto& r : results) {
            ASSERT_TRUE(r) << r.error().message;
        }
        for (int i = 0; i < kRelays; ++i)
            EXPECT_EQ(*results[i], (Totals{endless ? sources[i]->given : kEach, 0}));
        if (beside == Beside::AnsweredThenIdle) {
            ASSERT_TRUE(idle_result && *idle_result);
            EXPECT_EQ(**idle_result, (Totals{0, 1}));
            EXPECT_FALSE(new_tunnel->active());
        }
        if (beside == Beside::KnocksLater) {
            // Long turns before the knock; short ones once the loop has seen it.
            ASSERT_GE(after_knock.size(), 20u);
            for (std::size_t i = after_knock.size() - 20; i < after_knock.size(); ++i)
                EXPECT_LE(after_knock[i], kTurnBytes + kBuf) << i;
        }
        EXPECT_LE(worst, turn + kBuf);
        EXPECT_GE(runs, kRelays * kEach / (turn + kBuf));
        // Without a new tunnel a relay does not stop at a short turn.
        if (!short_turns) {
            EXPECT_GT(worst, kTurnBytes + kBuf);
        }
    }
}

struct SocketPair {
    std::unique_ptr<TcpStream> near, far;
};

Task<SocketPair> socket_pair() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket near(ex);
    co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto far = co_await acceptor.async_accept(asio::use_awaitable);
    near.set_option(asio::ip::tcp::no_delay(true));
    far.set_option(asio::ip::tcp::no_delay(true));
    co_return SocketPair{std::make_unique<TcpStream>(std::move(near)),
                         std::make_unique<TcpStream>(std::move(far))};
}

// Over real sockets with the default 2 KiB buffer. Messages that fill the buffer exactly are
// written with the hold-back hint, and each is answered before the next is sent: a relay that
// waited for its reader without pushing such a chunk out first would stall here. Then a bulk
// upload with a half-close arrives byte-exact, the server's own end follows, and the totals
// count everything.
TEST(CopyBidirectional, OverSocketsAnsweredChunksAreNeverHeldBack) {
    asio::io_context io;
    constexpr std::size_t kBuf = 2048;
    constexpr int kRounds = 20;
    const Bytes bulk = pattern(3 << 20);
    auto all = [&]() -> Task<bool> {
        auto [client, relay_a] = co_await socket_pair();
        auto [relay_b, server] = co_await socket_pair();
        auto client_side = [&]() -> Task<Result<Bytes>> {
            Bytes msg(kBuf), back(kBuf);
            for (int i = 0; i < kRounds; ++i) {
                std::fill(msg.begin(), msg.end(), static_cast<std::uint8_t>('a' + i));
                if (auto w = co_await write_all(*client, msg); !w) co_return fail(w.error());
                auto r = co_await with_timeout(read_exact(*client, back), 20s, "answer held back");
                if (!r) co_return fail(r.error());
                if (back != msg) co_return fail_other("answer differs");
            }
            if (auto w = co_await write_all(*client, bulk); !w) co_return fail(w.error());
            if (auto s = co_await client->shutdown(); !s) co_return fail(s.error());
            co_return co_await testing::read_all(*client);
        };
        auto server_side = [&]() -> Task<Result<Bytes>> {
            Bytes msg(kBuf);
            for (int i = 0; i < kRounds; ++i) {
                if (auto r = co_await read_exact(*server, msg); !r) co_return fail(r.error());
                if (auto w = co_await write_all(*server, msg); !w) co_return fail(w.error());
            }
            auto rest = co_await testing::read_all(*server);
            if (auto w = co_await write_all(*server, bytes_of("bye")); !w)
                co_return fail(w.error());
            if (auto s = co_await server->shutdown(); !s) co_return fail(s.error());
            co_return rest;
        };
        auto [totals, tail, uploaded] =
            co_await (copy_bidirectional_with_timeout(*relay_a, *relay_b, kBuf, 10s, 10s) &&
                      client_side() && server_side());
        EXPECT_TRUE(totals) << totals.error().message;
        EXPECT_TRUE(tail) << tail.error().message;
        EXPECT_TRUE(uploaded) << uploaded.error().message;
        if (!totals || !tail || !uploaded) co_return false;
        EXPECT_EQ(*totals, (Totals{kRounds * kBuf + bulk.size(), kRounds * kBuf + 3}));
        EXPECT_EQ(testing::text_of(*tail), "bye");
        EXPECT_TRUE(*uploaded == bulk);
        co_return true;
    };
    EXPECT_TRUE(run_task(io, all()));
}

// ---- the zero-copy path ---------------------------------------------------------------------

// A pass-through layer over a relay end: hands out `held` before its stream's bytes (and names no
// socket for reading until then), and counts what went past it through the kernel.
class SpliceProbe final : public ProxyStream {
public:
    explicit SpliceProbe(std::unique_ptr<TcpStream> inner, Bytes held = {})
        : inner_(std::move(inner)), held_(std::move(held)) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (pos_ < held_.size()) co_return take(buf);
        co_return co_await inner_->read(buf);
    }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        if (pos_ < held_.size()) return Result<std::size_t>(take(buf));
        return inner_->try_read(buf);
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override { return inner_->write(buf); }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override {
        return inner_->try_write(buf, more);
    }
    Task<Result<void>> flush() override { return inner_->flush(); }
    Task<Result<void>> shutdown() override { return inner_->shutdown(); }
    asio::ip::tcp::socket* splice_socket(SpliceSide side) override {
        if (side == SpliceSide::Read && pos_ < held_.size()) return nullptr;
        return inner_->splice_socket(side);
    }
    void spliced(SpliceSide side, std::size_t n) override {
        (side == SpliceSide::Read ? spliced_in : spliced_out) += n;
        inner_->spliced(side, n);
    }

    TcpStream& tcp() { return *inner_; }
    std::uint64_t spliced_in = 0, spliced_out = 0;

private:
    std::size_t take(ByteSpan buf) {
        auto n = std::min(buf.size(), held_.size() - pos_);
        std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

    std::unique_ptr<TcpStream> inner_;
    Bytes held_;
    std::size_t pos_ = 0;
};

// client <-> a | relay | b <-> server, all real loopback sockets.
struct SplicedRoad {
    std::unique_ptr<TcpStream> client, server;
    std::unique_ptr<SpliceProbe> a, b;
};

Task<SplicedRoad> spliced_road(Bytes held_up = {}) {
    auto [client, relay_a] = co_await socket_pair();
    auto [relay_b, server] = co_await socket_pair();
    co_return SplicedRoad{std::move(client), std::move(server),
                          std::make_unique<SpliceProbe>(std::move(relay_a), std::move(held_up)),
                          std::make_unique<SpliceProbe>(std::move(relay_b))};
}

// Writes `data`, ends the sending side, and reads until the other end's end.
Task<Result<Bytes>> send_and_drain(ProxyStream& s, const Bytes& data) {
    auto send = [&]() -> Task<Result<void>> {
        if (auto w = co_await write_all(s, data); !w) co_return w;
        co_return co_await s.shutdown();
    };
    auto [w, r] = co_await (send() && testing::read_all(s));
    if (!w) co_return fail(w.error());
    co_return r;
}

// Bulk both ways at once between two plain sockets goes through the kernel, byte-exact, with each
// half-close passed on. The bytes a layer held first go the ordinary way, before the rest.
TEST(SplicedRelay, BulkBothWaysByteExactWithWhatALayerHeldFirst) {
    asio::io_context io;
    const Bytes early = bytes_of("early bytes "), up = pattern(4 << 20),
                down = pattern((3 << 20) + 1);
    auto all = [&]() -> Task<bool> {
        auto road = co_await spliced_road(early);
        auto [totals, got_down, got_up] =
            co_await (copy_bidirectional_with_timeout(*road.a, *road.b, 2048, 10s, 10s) &&
                      send_and_drain(*road.client, up) && send_and_drain(*road.server, down));
        EXPECT_TRUE(totals) << totals.error().message;
        if (!(totals)) co_return false;
        EXPECT_EQ(*totals, (Totals{early.size() + up.size(), down.size()}));
        EXPECT_TRUE(got_up && got_down);
        if (!(got_up && got_down)) co_return false;
        Bytes want_up = early;
        want_up.insert(want_up.end(), up.begin(), up.end());
        EXPECT_TRUE(*got_up == want_up);
        EXPECT_TRUE(*got_down == down);
        EXPECT_EQ(road.a->spliced_in, up.size());
        EXPECT_EQ(road.b->spliced_out, up.size());
        EXPECT_EQ(road.b->spliced_in, down.size());
        EXPECT_EQ(road.a->spliced_out, down.size());
        co_return true;
    };
    EXPECT_TRUE(run_task(io, all()));
}

// The client's end arrives while the relay still holds its last bytes (the server reads nothing
// until the client is done, through small socket buffers): all of them arrive, then the end.
TEST(SplicedRelay, ReaderEndingWhileBytesAreStillOnTheirWay) {
    asio::io_context io;
    const Bytes up = pattern(100 << 10);
    auto all = [&]() -> Task<bool> {
        auto road = co_await spliced_road();
        road.b->tcp().socket().set_option(asio::socket_base::send_buffer_size(4096));
        road.server->socket().set_option(asio::socket_base::receive_buffer_size(4096));
        bool client_done = false;
        asio::steady_timer gate(co_await asio::this_coro::executor,
                                asio::steady_timer::time_point::max());
        auto client_side = [&]() -> Task<Result<void>> {
            if (auto w = co_await write_all(*road.client, up); !w) co_return w;
            auto s = co_await road.client->shutdown();
            client_done = true;
            gate.cancel();
            co_return s;
        };
        auto server_side = [&]() -> Task<Result<Bytes>> {
            if (!client_done) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
            auto got = co_await testing::read_all(*road.server);
            if (auto s = co_await road.server->shutdown(); !s) co_return fail(s.error());
            co_return got;
        };
        auto [totals, sent, got] =
            co_await (copy_bidirectional_with_timeout(*road.a, *road.b, 2048, 10s, 10s) &&
                      client_side() && server_side());
        EXPECT_TRUE(totals) << totals.error().message;
        if (!(totals)) co_return false;
        EXPECT_TRUE(sent && got);
        if (!(sent && got)) co_return false;
        EXPECT_EQ(*totals, (Totals{up.size(), 0}));
        EXPECT_TRUE(*got == up);
        EXPECT_EQ(road.b->spliced_out, up.size());
        co_return true;
    };
    EXPECT_TRUE(run_task(io, all()));
}

// A writer that fails in the middle of a spliced bulk (the server resets its connection) ends
// the relay with the error.
TEST(SplicedRelay, AWriterThatFailsEndsTheRelayWithItsError) {
    asio::io_context io;
    const Bytes up = pattern(32 << 20);
    auto all = [&]() -> Task<bool> {
        auto road = co_await spliced_road();
        auto relay = [&]() -> Task<Result<Totals>> {
            auto r = co_await copy_bidirectional_with_timeout(*road.a, *road.b, 2048, 10s, 10s);
            // The client's upload then fails too, instead of waiting for a reader.
            road.a->tcp().socket().close();
            co_return r;
        };
        auto client_side = [&]() -> Task<Result<void>> {
            co_return co_await write_all(*road.client, up);
        };
        auto server_side = [&]() -> Task<Result<std::size_t>> {
            Bytes some(4096);
            auto n = co_await road.server->read(some);
            road.server->socket().set_option(asio::socket_base::linger(true, 0));
            road.server->socket().close();
            co_return n;
        };
        auto [totals, sent, first] = co_await (relay() && client_side() && server_side());
        EXPECT_TRUE(first);
        if (!(first)) co_return false;
        EXPECT_GT(*first, 0u);
        EXPECT_FALSE(totals);
        EXPECT_FALSE(sent);
        EXPECT_GT(road.b->spliced_out, 0u);
        co_return true;
    };
    EXPECT_TRUE(run_task(io, all()));
}

// After the client's end the spliced downlink gets its time-out and is cut there: what the server
// sent until then arrives, and the client's side is still shut down.
TEST(SplicedRelay, TheDeadlineCutsAWaitingDirection) {
    asio::io_context io;
    auto all = [&]() -> Task<bool> {
        auto road = co_await spliced_road();
        bool relay_done = false;
        asio::steady_timer gate(co_await asio::this_coro::executor,
                                asio::steady_timer::time_point::max());
        auto relay = [&]() -> Task<Result<Totals>> {
            auto r = co_await copy_bidirectional_with_timeout(*road.a, *road.b, 2048, 10s, 200ms);
            relay_done = true;
            gate.cancel();
            co_return r;
        };
        auto server_side = [&]() -> Task<Result<Bytes>> {
            if (auto w = co_await write_all(*road.server, bytes_of("first part")); !w)
                co_return fail(w.error());
            auto got = co_await testing::read_all(*road.server);
            // Never ends its own side while the relay runs.
            if (!relay_done) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return got;
        };
        auto [totals, got_down, got_up] = co_await (
            relay() && send_and_drain(*road.client, bytes_of("request")) && server_side());
        EXPECT_TRUE(totals) << totals.error().message;
        if (!(totals)) co_return false;
        EXPECT_EQ(*totals, (Totals{7, 10}));
        EXPECT_TRUE(got_down && got_up);
        if (!(got_down && got_up)) co_return false;
        EXPECT_EQ(testing::text_of(*got_down), "first part");
        EXPECT_EQ(testing::text_of(*got_up), "request");
        EXPECT_EQ(road.a->spliced_out, 10u);
        co_return true;
    };
    EXPECT_TRUE(run_task(io, all()));
}

// An end that names a descriptor the kernel cannot splice (here an eventfd) falls back to the
// copy loop without losing a byte: both when the first splice out of it is refused and when the
// splice into it is refused with bytes already in the pipe.
TEST(SplicedRelay, AnEndTheKernelCannotSpliceFallsBackToCopying) {
    class Unspliceable final : public ProxyStream {
    public:
        explicit Unspliceable(asio::io_context& io) : fake_(io) {
            fake_.assign(asio::ip::tcp::v4(), ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        }
        Task<Result<std::size_t>> read(ByteSpan buf) override { co_return *try_read(buf); }
        std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
            auto n = std::min(buf.size(), out.size() - pos_);
            std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
            pos_ += n;
            return Result<std::size_t>(n);
        }
        Task<Result<std::size_t>> write(ConstByteSpan buf) override {
            co_return *try_write(buf, false);
        }
        std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool) override {
            written.insert(written.end(), buf.begin(), buf.end());
            return Result<std::size_t>(buf.size());
        }
        Task<Result<void>> flush() override { co_return Result<void>{}; }
        Task<Result<void>> shutdown() override {
            shut_down = true;
            co_return Result<void>{};
        }
        asio::ip::tcp::socket* splice_socket(SpliceSide) override { return &fake_; }

        Bytes out = pattern(300000), written;
        bool shut_down = false;

    private:
        asio::ip::tcp::socket fake_;
        std::size_t pos_ = 0;
    };
    asio::io_context io;
    const Bytes down = pattern(200001);
    Unspliceable a(io);
    auto all = [&]() -> Task<bool> {
        auto [b, server] = co_await socket_pair();
        auto [totals, got] = co_await (copy_bidirectional_with_timeout(a, *b, 2048, 10s, 10s) &&
                                       send_and_drain(*server, down));
        EXPECT_TRUE(totals) << totals.error().message;
        if (!(totals)) co_return false;
        EXPECT_EQ(*totals, (Totals{a.out.size(), down.size()}));
        EXPECT_TRUE(got);
        if (!(got)) co_return false;
        EXPECT_TRUE(*got == a.out);
        EXPECT_TRUE(a.written == down);
        EXPECT_TRUE(a.shut_down);
        co_return true;
    };
    EXPECT_TRUE(run_task(io, all()));
}

}  // namespace
}  // namespace vintrel::common
