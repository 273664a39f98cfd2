/*
 * Exercises BoundedQueue from both ends: immediate and awaited sends and receives, forced sends,
 * and closing at once or on the next take. A closed queue refuses new values but still hands out
 * those it holds, and only then does recv give nullopt, which is what ends the receiver loops
 * here. Waiting tasks run on the test body's executor and get turns from yield_times, so they are
 * queued before the next step. The last test puts the same traffic on four threads and accounts
 * for the values by count and sum.
 */
#include "common/bounded_queue.h"
#include "common/oneshot.h"
#include "support/run_task.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_task;
using test::completes_within;
using test::yield_times;

TEST(BoundedQueue, TrySendTellsFullFromClosedAndGivesTheValueBack) {
    // The element is move-only, so a refused send has to return the pointer in its error, beside
    // the reason; otherwise the value would be lost to the caller.
    BoundedQueue<std::unique_ptr<int>> q(1);
    EXPECT_TRUE(q.try_send(std::make_unique<int>(1)));
    auto full = q.try_send(std::make_unique<int>(2));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().first, SendError::Full);
    ASSERT_TRUE(full.error().second);
    EXPECT_EQ(*full.error().second, 2);
    q.close();
    // The queue is now both full and closed, and Closed is the reason reported.
    auto closed = q.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().first, SendError::Closed);
    EXPECT_EQ(*closed.error().second, 3);
    // Closing discards nothing: the value 1 is still held.
    EXPECT_EQ(q.size(), 1u);
    BoundedQueue<int> zero(0);  // taken as capacity 1
    EXPECT_TRUE(zero.try_send(1));
    EXPECT_FALSE(zero.try_send(2));
}

TEST(BoundedQueue, ForcedValuesGoPastTheCapacityButNotPastTheClose) {
    BoundedQueue<int> q(1);
    EXPECT_TRUE(q.try_send(1));
    EXPECT_TRUE(q.force_send(2));
    EXPECT_EQ(q.size(), 2u);
    EXPECT_FALSE(q.try_send(3));  // still full for everyone else
    q.close();
    EXPECT_FALSE(q.force_send(4));
    // Values leave in the order they were sent, the forced one included, even after the close.
    EXPECT_EQ(q.try_recv(), 1);
    EXPECT_EQ(q.try_recv(), 2);
    EXPECT_FALSE(q.try_recv());
}

TEST(BoundedQueue, ClosedQueueIsDrainedBeforeItEnds) {
    asio::io_context ctx;
    BoundedQueue<int> q(4);
    std::vector<int> got;
    run_task(ctx, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // One receiver is already waiting when the values and the close arrive together.
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
                while (auto v = co_await q.recv()) got.push_back(*v);
                // The -1 records that the loop ended, so the expected vector shows nullopt
                // arriving after 3 and not before.
                got.push_back(-1);
            },
            asio::detached);
        co_await yield_times(2);
        // Nothing suspends between these sends and the close, so the queue is already closed by
        // the time the woken receiver runs on.
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.try_send(i));
        q.close();
        EXPECT_TRUE(q.is_closed());
        EXPECT_FALSE(co_await q.send(9));
        co_await yield_times(10);
        EXPECT_FALSE(co_await q.recv());
        EXPECT_FALSE(q.try_recv());
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, -1}));
}

// Senders of 1 to n, each on a task of its own, recording "i+" when its value went in, "i-" when
// it was refused.
void spawn_senders(const asio::any_io_executor& ex, BoundedQueue<int>& q, int n,
                   std::vector<std::string>& results) {
    for (int i = 1; i <= n; ++i) {
        // i is copied because the loop moves on before the task runs. q and results are held by
        // reference, so the caller must keep both alive until the senders have finished.
        asio::co_spawn(
            ex,
            [&q, &results, i]() -> Task<void> {
                bool ok = co_await q.send(i);
                results.push_back(std::to_string(i) + (ok ? "+" : "-"));
            },
            asio::detached);
    }
}

TEST(BoundedQueue, SendWaitsForRoomInArrivalOrderAndCloseReleasesSenders) {
    asio::io_context ctx;
    BoundedQueue<int> q(1);
    std::vector<std::string> results;
    run_task(ctx, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // Fills the only place, so that all three spawned senders have to wait.
        EXPECT_TRUE(co_await q.send(0));
        spawn_senders(ex, q, 3, results);
        co_await yield_times(2);
        EXPECT_EQ(q.size(), 1u);
        // Taking 0 lets 1 in within the same call, so the next try_recv finds it with no
        // suspension between. Taking 1 lets 2 in the same way, which leaves only sender 3 waiting
        // when the queue closes.
        EXPECT_EQ(q.try_recv(), 0);
        EXPECT_EQ(q.try_recv(), 1);  // the first waiting sender moved in when room appeared
        co_await yield_times(3);
        q.close();
        co_await yield_times(3);
        // 2 went in before the close and is still delivered; 3 never entered, so the next recv
        // gives nullopt.
        EXPECT_EQ(co_await q.recv(), 2);
        EXPECT_EQ(co_await q.recv(), std::nullopt);
    }());
    EXPECT_EQ(results, (std::vector<std::string>{"1+", "2+", "3-"}));
}

// The engine's stop signal: the request whose signal is taken is the one that stopped it; one
// waiting behind it is told no, not given the place the first one freed.
TEST(BoundedQueue, TheLastTakeClosesBeforeAWaitingSenderMovesIn) {
    asio::io_context ctx;
    BoundedQueue<int> q(1);
    std::vector<std::string> results;
    run_task(ctx, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // With a capacity of 1, sender 1 gets in at once and sender 2 waits.
        spawn_senders(ex, q, 2, results);
        co_await yield_times(2);
        // This only arms the close. The recv below takes 1 and closes the queue in one step, so
        // the freed place is not given to sender 2.
        q.close_on_next_take();
        EXPECT_EQ(co_await q.recv(), 1);
        EXPECT_TRUE(q.is_closed());
        co_await yield_times(3);
        EXPECT_EQ(q.size(), 0u);
        EXPECT_EQ(co_await q.recv(), std::nullopt);
    }());
    EXPECT_EQ(results, (std::vector<std::string>{"1+", "2-"}));
}

TEST(BoundedQueue, CancelledReceiveAndSendLeaveNothingBehind) {
    asio::io_context ctx;
    BoundedQueue<int> q(1);
    run_task(ctx, [&]() -> Task<void> {
        EXPECT_FALSE(co_await completes_within(q.recv(), 5ms));
        EXPECT_FALSE(co_await completes_within(q.recv(), 5ms));
        // No stale receiver swallows this value.
        EXPECT_TRUE(q.try_send(1));
        // Gives a leftover receiver entry its turns to take the value before the size is checked.
        co_await yield_times(3);
        EXPECT_EQ(q.size(), 1u);
        // Full: the sender gives up and its value never enters.
        EXPECT_FALSE(co_await completes_within(q.send(2), 5ms));
        // Frees the place: a leftover entry of the cancelled sender would now put its 2 in, and
        // the size below would be 1.
        EXPECT_EQ(q.try_recv(), 1);
        co_await yield_times(3);
        EXPECT_EQ(q.size(), 0u);
        EXPECT_TRUE(co_await completes_within(q.send(3), 5s));
        EXPECT_EQ(co_await q.recv(), 3);
    }());
}

// A receiver is woken for a value in the same turn as the race it sits in is lost: the value
// must reach the other receiver instead of being dropped with the loser.
TEST(BoundedQueue, ValueForACancelledReceiverGoesToTheNext) {
    asio::io_context ctx;
    BoundedQueue<int> q(4);
    std::optional<int> second;
    // 99 is no index of the race's result, so a race that never ended fails the check. Index 0
    // means the queue's recv won, index 1 the one-shot.
    std::size_t winner = 99;
    run_task(ctx, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = OneShot<int>::make();
        asio::co_spawn(
            ex,
            [&, rx = std::move(rx)]() mutable -> Task<void> {
                auto r = co_await (q.recv() || rx.recv());
                winner = r.index();
            },
            asio::detached);
        // Queued behind the first receiver, so it gets the 7 only if that one passes it on.
        asio::co_spawn(
            ex, [&]() -> Task<void> { second = co_await q.recv(); }, asio::detached);
        co_await yield_times(2);
        tx.send(1);                  // the rival completes first ...
        EXPECT_TRUE(q.try_send(7));  // ... and the first receiver is woken in the same turn
        co_await yield_times(10);
    }());
    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(second, 7);
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, StressOnFourThreads) {
    asio::io_context ctx;
    // The capacity is far below the 8000 values sent, so that senders meet a full queue and have
    // to wait.
    BoundedQueue<int> q(8);
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
    std::atomic<int> producers_left{kProducers}, consumers_left{kConsumers};
    std::atomic<long long> sum{0};
    std::atomic<int> count{0}, gave_up{0};
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [&, p]() -> Task<void> {
                for (int i = 0; i < kPerProducer; ++i) {
                    // Gives each producer its own range: 1 to 2000 for p = 0, 2001 to 4000 for p =
                    // 1, and so on. Together they are 1 to 8000 with no gap or repeat, which the
                    // final sum relies on.
                    int v = p * kPerProducer + i + 1;
                    if (i % 5 == 0) {
                        auto r = q.try_send(v);
                        // Both paths through the body break, so it runs at most once. The refused
                        // value comes back in the error and is sent again from there.
                        while (!r) {  // full: fall back to waiting
                            EXPECT_EQ(r.error().first, SendError::Full);
                            if (co_await q.send(r.error().second)) break;
                            ADD_FAILURE() << "closed early";
                            break;
                        }
                    } else {
                        EXPECT_TRUE(co_await q.send(v));
                    }
                }
                // The decrement is atomic, so exactly one producer sees 0. It closes the queue
                // only after every producer has finished sending, which is why a Closed error
                // above would be a failure.
                if (--producers_left == 0) q.close();
            },
            asio::detached);
    }
    for (int c = 0; c < kConsumers; ++c) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [&, c]() -> Task<void> {
                for (int i = 0;; ++i) {
                    std::optional<int> v;
                    // Adding c staggers the consumers: consumer 0 is impatient at i = 0, 4, 8,
                    // consumer 1 at 3, 7, 11.
                    if ((i + c) % 4 == 0) {
                        // Impatient receives exercise cancellation under load.
                        asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
                        auto r = co_await (q.recv() || t.async_wait(asio::use_awaitable));
                        // Index 1 means the timer won. That says nothing about the queue having
                        // ended, so the consumer tries again.
                        if (r.index() == 1) {
                            ++gave_up;
                            continue;
                        }
                        v = std::get<0>(std::move(r));
                    } else {
                        v = co_await q.recv();
                    }
                    // nullopt comes only once the queue is closed and drained, so no consumer
                    // leaves values behind.
                    if (!v) break;
                    sum += *v;
                    ++count;
                }
                --consumers_left;
            },
            asio::detached);
    }
    ASSERT_TRUE(test::run_on_threads(ctx, 4, [&] { return consumers_left.load() == 0; }))
        << "stuck: a value or a wake-up was lost";
    // n is 8000 and the expected sum 8000 * 8001 / 2 = 32004000. The sum catches what the count
    // alone would miss, such as one value lost and another delivered twice.
    constexpr long long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n);
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace vintrel::common
