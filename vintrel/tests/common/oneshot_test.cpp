/*
 * Exercises a channel that carries a single value from a sender to a receiver, the two halves
 * being made together. Receiving is a coroutine run on an io_context, while sending is a plain
 * call that returns whether the value was accepted. A receive ends with the value, or with nothing
 * once no value can come.
 */
#include "common/oneshot.h"
#include "support/run_task.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_task;

TEST(OneShot, DeliversOneValueToAWaitingReceiver) {
    asio::io_context ctx;
    auto [tx, rx] = OneShot<std::unique_ptr<int>>::make();
    // The sender lives on another thread, as a stopping engine's caller does.
    std::thread sender;
    auto got = run_task(ctx, [&]() -> Task<std::optional<std::unique_ptr<int>>> {
        sender = std::thread([&] {
            // The pause gives the receiver time to be suspended before the value arrives.
            std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
            EXPECT_FALSE(tx.send(std::make_unique<int>(43)));  // one value only
        });
        co_return co_await rx.recv();
    }());
    // The first send can finish run_task while the thread is still making its second, so the
    // thread must be joined before tx goes out of scope.
    sender.join();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 42);
}

TEST(OneShot, SenderDroppedWithoutSendingEndsTheReceiver) {
    asio::io_context ctx;
    auto [tx, rx] = OneShot<int>::make();
    auto got = run_task(ctx, [&, tx = std::move(tx)]() mutable -> Task<std::optional<int>> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [t = std::move(tx)]() mutable -> Task<void> {
                // Yielding first lets recv start waiting, so the drop has to wake a suspended
                // receiver.
                co_await test::yield_times(2);
                auto gone = std::move(t);  // dropped here, unsent
            },
            asio::detached);
        co_return co_await rx.recv();
    }());
    EXPECT_EQ(got, std::nullopt);
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CancelledReceiveKeepsTheValueForLater) {
    asio::io_context ctx;
    auto [tx, rx] = OneShot<int>::make();
    run_task(ctx, [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
        // Index 1 means the timer won and the pending receive was cancelled.
        EXPECT_EQ(r.index(), 1u);
        EXPECT_TRUE(tx.send(5));
        EXPECT_EQ(co_await rx.recv(), 5);
        // The value was handed out by the receive before, so this one ends empty and does not
        // wait.
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }());
}

}  // namespace
}  // namespace vintrel::common
