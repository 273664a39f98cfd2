#include "common/blocking.h"
#include "support/run_task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunBlocking, TheEventLoopServesWhileTheCallWaits) {
    // The call can only end once a timer of the event loop has fired: run on the loop's own
    // thread it would wait out its bound and report false.
    asio::io_context ctx;
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto got = test::run_task(ctx, [&]() -> Task<std::optional<bool>> {
        asio::co_spawn(
            ctx,
            [released]() -> Task<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
                co_await t.async_wait(asio::use_awaitable);
                released->store(true);
            },
            asio::detached);
        // Named, not a temporary: GCC 12 mishandles prvalue arguments of awaited coroutines.
        auto wait = [released] {
            for (int i = 0; i < 2000 && !released->load(); ++i) std::this_thread::sleep_for(5ms);
            return released->load();
        };
        co_return co_await run_blocking(std::move(wait));
    }());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
}

TEST(RunBlocking, AMoveOnlyResultArrives) {
    asio::io_context ctx;
    auto got = test::run_task(ctx, run_blocking([] { return std::make_unique<int>(7); }));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 7);
}

}  // namespace
}  // namespace vintrel::common
