#include "common/async_mutex.h"
#include "common/oneshot.h"
#include "support/run_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_task;
using test::completes_within;
using test::yield_times;

TEST(AsyncMutex, ExcludesAndServesWaitersInArrivalOrder) {
    asio::io_context ctx;
    AsyncMutex m;
    int inside = 0;
    std::vector<int> order;
    auto worker = [&](int id) -> Task<void> {
        auto g = co_await m.lock();
        EXPECT_EQ(++inside, 1);
        order.push_back(id);
        co_await yield_times(3);  // hold it across suspensions
        --inside;
    };
    run_task(ctx, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 5; ++i) asio::co_spawn(ex, worker(i), asio::detached);
        co_return;
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, TryLockAndGuardRelease) {
    AsyncMutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    AsyncMutex::Guard moved = std::move(*g);
    g.reset();  // a moved-from guard releases nothing
    EXPECT_FALSE(m.try_lock());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesNothingBehind) {
    asio::io_context ctx;
    AsyncMutex m;
    run_task(ctx, [&]() -> Task<void> {
        auto held = m.try_lock();
        EXPECT_FALSE(co_await completes_within(m.lock(), 5ms));
        EXPECT_FALSE(co_await completes_within(m.lock(), 5ms));
        held.reset();
        // A stale entry would have been handed the lock and kept it.
        EXPECT_TRUE(m.try_lock().has_value());
        EXPECT_TRUE(co_await completes_within(m.lock(), 5s));
    }());
}

// The holder releases the lock and, in the same turn, the race the waiter sits in is decided
// against it: the lock it was handed must reach the next waiter, not vanish.
TEST(AsyncMutex, LockGrantedWhileCancelledIsPassedOn) {
    for (bool grant_first : {false, true}) {
        SCOPED_TRACE(grant_first);
        asio::io_context ctx;
        AsyncMutex m;
        bool third_got_it = false;
        run_task(ctx, [&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto held = m.try_lock();
            auto [tx, rx] = OneShot<int>::make();
            bool raced = false;
            asio::co_spawn(
                ex,
                [&, rx = std::move(rx)]() mutable -> Task<void> {
                    auto r = co_await (m.lock() || rx.recv());
                    raced = true;
                    (void)r;  // whichever won, a guard in it is released here
                },
                asio::detached);
            asio::co_spawn(
                ex,
                [&]() -> Task<void> {
                    auto g = co_await m.lock();
                    third_got_it = true;
                },
                asio::detached);
            co_await yield_times(2);  // both are queued
            if (grant_first) {
                held.reset();
                tx.send(1);
            } else {
                tx.send(1);
                held.reset();
            }
            co_await yield_times(10);
            EXPECT_TRUE(raced);
        }());
        EXPECT_TRUE(third_got_it);
        EXPECT_TRUE(m.try_lock().has_value());
    }
}

// Every task on its own strand of one io_context run by four threads, as the engine runs them.
TEST(AsyncMutex, StressOnFourThreads) {
    asio::io_context ctx;
    AsyncMutex m;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long counter = 0;  // guarded by m only
    std::atomic<int> done{0};
    std::atomic<int> timeouts{0};
    constexpr int kTasks = 8, kRounds = 300;
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [&, t]() -> Task<void> {
                for (int i = 0; i < kRounds; ++i) {
                    if ((i + t) % 7 == 0) {
                        // Waiters that give up at once mix cancellation into the traffic.
                        if (!co_await completes_within(m.lock(), 0ms)) ++timeouts;
                        continue;
                    }
                    auto g = co_await m.lock();
                    if (inside.fetch_add(1) != 0) overlap = true;
                    long seen = counter;
                    if (i % 3 == 0) co_await test::yield_now();
                    counter = seen + 1;
                    inside.fetch_sub(1);
                }
                ++done;
            },
            asio::detached);
    }
    ASSERT_TRUE(test::run_on_threads(ctx, 4, [&] { return done.load() == kTasks; }))
        << "stuck: the lock was lost";
    EXPECT_FALSE(overlap.load());
    int locked_rounds = 0;
    for (int t = 0; t < kTasks; ++t)
        for (int i = 0; i < kRounds; ++i) locked_rounds += (i + t) % 7 != 0;
    EXPECT_EQ(counter, locked_rounds);
    EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace vintrel::common
