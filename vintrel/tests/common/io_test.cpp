/*
 * Tests the allocation of copy buffers and the relay that copies between two streams in both
 * directions at once. The relay cases run on a real io_context, either over memory pipes with live
 * peers or over scripted and gated fakes that record what was written and whether they were shut
 * down. In each call the first stream is the client, the first duration limits the uplink once the
 * downlink has ended, and the second limits the downlink once the uplink has ended. The totals
 * come back as uplink, then downlink.
 */
#include "common/io.h"

#include "app/fakes.h"
#include "support/memory_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <numeric>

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
    // Size zero is a valid request and gives an empty buffer, not an error.
    EXPECT_TRUE(alloc_copy_buffer(0)->empty());
    // A size that cannot be allocated must come back as an error in the result; an exception
    // escaping here would fail the test.
    auto huge = alloc_copy_buffer(SIZE_MAX);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().message.starts_with("new buffer failed: ")) << huge.error().message;
}

// The i / 251 term keeps the data from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 1792 + 1, which is stored as 1. Lost, repeated or swapped chunks therefore show in the
// comparison.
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
    // The sizes 61 and 37 share no factor and are far below the relay's 1000-byte buffer, so chunk
    // boundaries on the two sides rarely line up.
    auto [client, relay_a] = test::make_memory_pipe(ex, 61);
    auto [relay_b, server] = test::make_memory_pipe(ex, 37);
    const Bytes up = pattern(300000), down = pattern(200001);

    auto client_side = [&]() -> Task<Result<Bytes>> {
        auto send = [&]() -> Task<Result<void>> {
            if (auto w = co_await write_all(*client, up); !w) co_return w;
            // Signals the end of this direction. Without it the relay would not see the uplink
            // end, and the server's read_all would go on waiting.
            co_return co_await client->shutdown();
        };
        // Sending and reading must run side by side: with such small pipes, two peers that both
        // sent everything first would block each other. A failed Result still counts as a normal
        // completion for &&, so the send's error has to be checked by hand.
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
        auto [t, c, s] = co_await (copy_bidirectional_with_timeout(*relay_a, *relay_b, 1000, 10s, 10s) &&
                                   client_side() && server_side());
        co_return std::tuple{std::move(t), std::move(c), std::move(s)};
    };
    // The results cross over: the client's task returns what it received, which is the downlink
    // data, and the server's returns the uplink data.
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
    // The gated stream hands out this text and then stays open, so the downlink can only end by
    // its time-out.
    server.push("first part");
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_task(io, copy_bidirectional_with_timeout(client, server, 64, 10s, 300ms));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << r.error().message;
    // 7 bytes of "request" went up and 10 of "first part" came down; being cut by the time-out is
    // a success, not an error.
    EXPECT_EQ(*r, (Totals{7, 10}));
    EXPECT_EQ(testing::text_of(server.written), "request");
    EXPECT_TRUE(server.shut_down);
    EXPECT_EQ(testing::text_of(client.written), "first part");
    EXPECT_TRUE(client.shut_down);
    // The lower bound allows 10ms of slack on the 300ms limit. The upper one shows that the 10s
    // uplink limit was not the one applied.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s);
}

TEST(CopyBidirectional, OutboundClosingFirstGivesTheUplinkItsTimeout) {
    asio::io_context io;
    // Mirror image of the case above: the client stays silent and open while the server's script
    // ends after "bye", so the 200ms uplink limit is what ends the relay.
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
    // Both limits are 30s, so finishing in under 5s proves that no deadline was waited for.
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
    // A zero-length buffer counts as the end of input in both directions. Neither stream is read,
    // yet both are still shut down.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Totals{0, 0}));
    EXPECT_TRUE(a.shut_down && b.shut_down);
    EXPECT_TRUE(a.read_sizes.empty() && b.read_sizes.empty());
}

}  // namespace
}  // namespace vintrel::common
