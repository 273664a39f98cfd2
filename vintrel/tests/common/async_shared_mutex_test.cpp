/*
 * Drives AsyncSharedMutex through its immediate calls, try_lock and try_lock_shared, and its
 * awaited ones, lock and lock_shared. In the coroutine tests, waiters share the test body's
 * executor, and yield_times gives them turns to queue up before the next step changes the lock.
 * Entry order is read from a string the tasks append to. Guards own the lock, so the end of a
 * guard's scope is itself a step of the test.
 */
#include "common/async_shared_mutex.h"
#include "support/run_task.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_task;
using test::completes_within;
using test::yield_times;

TEST(AsyncSharedMutex, ReadersShareWritersExclude) {
    AsyncSharedMutex m;
    auto r1 = m.try_lock_shared();
    auto r2 = m.try_lock_shared();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(m.try_lock());
    r1.reset();
    // One reader is still inside, so the first release alone must not admit a writer.
    EXPECT_FALSE(m.try_lock());
    r2.reset();
    auto w = m.try_lock();
    ASSERT_TRUE(w);
    EXPECT_FALSE(m.try_lock_shared());
    EXPECT_FALSE(m.try_lock());
    w.reset();
    EXPECT_TRUE(m.try_lock_shared());
}

// The look-up under an outer read lock takes a second read lock while a reload's writer waits:
// with a writer-preferring lock this would never finish.
TEST(AsyncSharedMutex, NewReaderGetsInWhileWriterWaits) {
    asio::io_context ctx;
    AsyncSharedMutex m;
    std::string events;
    run_task(ctx, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto outer = co_await m.lock_shared();
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
                auto w = co_await m.lock();
                events += "W";
            },
            asio::detached);
        co_await yield_times(2);  // the writer is queued
        // This guard is a temporary that goes at the end of the statement, so only outer holds the
        // lock when the awaited read begins.
        EXPECT_TRUE(m.try_lock_shared().has_value());
        // The bound turns a deadlock into a failed expectation instead of a test that hangs.
        EXPECT_TRUE(co_await completes_within(m.lock_shared(), 5s))
            << "nested read lock deadlocked";
        events += "R";
        outer.unlock();
        co_await yield_times(3);
        EXPECT_EQ(events, "RW");
    }());
}

// When a writer leaves, all readers queued behind it go in together, ahead of the next writer.
TEST(AsyncSharedMutex, ReleasedWriterAdmitsAllWaitingReadersFirst) {
    asio::io_context ctx;
    AsyncSharedMutex m;
    std::string events;
    int readers_inside = 0, max_inside = 0;
    run_task(ctx, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto w = co_await m.lock();
        auto reader = [&]() -> Task<void> {
            auto g = co_await m.lock_shared();
            // The peak is taken on entry and the guard is then held across two yields. Without
            // that wait each reader could leave before the next came in, and the peak would stay
            // at 1.
            max_inside = std::max(max_inside, ++readers_inside);
            events += "r";
            co_await yield_times(2);
            --readers_inside;
        };
        auto writer = [&]() -> Task<void> {
            auto g = co_await m.lock();
            EXPECT_EQ(readers_inside, 0);
            events += "w";
        };
        // The writer queues second, between readers: strict arrival order would give "rwrr", not
        // "rrrw".
        asio::co_spawn(ex, reader, asio::detached);
        asio::co_spawn(ex, writer, asio::detached);
        asio::co_spawn(ex, reader, asio::detached);
        asio::co_spawn(ex, reader, asio::detached);
        co_await yield_times(2);
        w.unlock();
        co_await yield_times(10);
    }());
    EXPECT_EQ(events, "rrrw");
    EXPECT_EQ(max_inside, 3);
}

TEST(AsyncSharedMutex, CancelledWaitersLeaveNothingBehind) {
    asio::io_context ctx;
    AsyncSharedMutex m;
    run_task(ctx, [&]() -> Task<void> {
        {
            auto r = m.try_lock_shared();
            EXPECT_FALSE(co_await completes_within(m.lock(), 5ms));  // writer gives up
        }
        // A stale writer entry would have taken the lock when the reader left.
        EXPECT_TRUE(m.try_lock().has_value());
        {
            auto w = m.try_lock();
            // w is held to the end of the block, so both waiters give up while the lock is still
            // taken.
            EXPECT_FALSE(co_await completes_within(m.lock_shared(), 5ms));
            EXPECT_FALSE(co_await completes_within(m.lock(), 5ms));
        }
        EXPECT_TRUE(m.try_lock().has_value());
        EXPECT_TRUE(co_await completes_within(m.lock(), 5s));
        EXPECT_TRUE(co_await completes_within(m.lock_shared(), 5s));
    }());
}

}  // namespace
}  // namespace vintrel::common
