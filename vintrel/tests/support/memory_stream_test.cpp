/*
 * Drives the memory pipe and the scripted stream from coroutines, each test on its own
 * single-threaded io_context through run_task, which throws if the task has not finished. The pipe
 * tests rely on suspension: a full or empty queue parks one side until the other acts, a timeout
 * cancels it, or a close ends the wait. Results are checked before their value or error is read.
 */
#include "support/memory_stream.h"

#include "common/race.h"
#include "support/run_task.h"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace vintrel::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(MemoryPipe, DuplexBoundedAndHalfClosed) {
    asio::io_context ctx;
    auto [a, b] = make_memory_pipe(ctx.get_executor(), 4);
    // The closure is a temporary that lives until run_task returns, so the coroutine can use its
    // captures across suspensions.
    run_task(ctx, [&a = a, &b = b]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // 10 bytes through a 4-byte buffer: the writer waits for the reader.
        Bytes big = bytes("0123456789");
        bool written = false;
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
                EXPECT_TRUE(co_await write_all(*a, big));
                written = true;
                EXPECT_TRUE(co_await a->shutdown());
            },
            asio::detached);
        // Lets the writer start, fill the queue with "0123" and suspend on the fifth byte.
        co_await yield_times(3);
        EXPECT_FALSE(written);
        Bytes got;
        Bytes buf(3);
        // The bound turns a missing end of stream into a failed check instead of an endless loop.
        for (int i = 0; i < 50; ++i) {
            auto n = co_await b->read(buf);
            EXPECT_TRUE(n);
            if (!n || *n == 0) break;
            EXPECT_LE(*n, 3u);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, big);
        // Holds once the loop has read 0, because the writer sets the flag before its shutdown
        // closes the queue.
        EXPECT_TRUE(written);
        // b can still answer after a's half-close; a writing again fails.
        EXPECT_TRUE(co_await write_all(*b, bytes("ok")));
        EXPECT_TRUE(co_await read_exact(*a, ByteSpan(buf).first(2)));
        EXPECT_FALSE(co_await a->write(bytes("x")));
    }());
}

TEST(MemoryPipe, CancelledReadLosesNothingAndDroppedPeerBreaksWrites) {
    asio::io_context ctx;
    auto [a, b] = make_memory_pipe(ctx.get_executor(), 8);
    run_task(ctx, [&a = a, &b = b]() -> Task<void> {
        Bytes buf(8);
        auto read_once = [&]() -> Task<Result<std::size_t>> { co_return co_await b->read(buf); };
        auto timed = co_await common::with_timeout(read_once(), 5ms, "t");
        TASK_ASSERT_TRUE(!timed);
        // Had the timed-out read stayed queued, it would take the "a" and the next read would come
        // up short.
        EXPECT_TRUE(co_await write_all(*a, bytes("abc")));
        EXPECT_TRUE(co_await read_exact(*b, ByteSpan(buf).first(3)));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), bytes("abc"));
        // Destroying this end closes both queues, so the other end's write fails while its read
        // reports a plain end.
        b.reset();
        auto w = co_await a->write(bytes("x"));
        TASK_ASSERT_TRUE(!w);
        EXPECT_EQ(w.error().kind, ErrorKind::BrokenPipe);
        auto eof = co_await a->read(buf);
        TASK_ASSERT_TRUE(eof);
        EXPECT_EQ(*eof, 0u);
    }());
}

TEST(ScriptedStream, ChunkedReadsShortWritesAndFinalError) {
    asio::io_context ctx;
    ScriptedStream s({bytes("ab"), bytes("cde")}, 2, IoError::other("reset"));
    run_task(ctx, [&]() -> Task<void> {
        Bytes buf(4);
        EXPECT_EQ(co_await s.read(buf), 2u);  // chunks are never merged
        // Splits "cde": this read takes "c", the next gets "de", and only then does the final
        // error appear.
        EXPECT_EQ(co_await s.read(ByteSpan(buf).first(1)), 1u);
        EXPECT_EQ(co_await s.read(buf), 2u);
        auto end = co_await s.read(buf);
        TASK_ASSERT_TRUE(!end);
        EXPECT_EQ(end.error().message, "reset");
        EXPECT_TRUE(co_await write_all(s, bytes("hello")));  // taken two bytes at a time
        EXPECT_EQ(s.written(), bytes("hello"));
    }());
}

}  // namespace
}  // namespace vintrel::test
