/*
 * Runs the async primitives once inside a single coroutine on one io_context, each await finishing
 * without help from another task, then spawns an abortable task and checks that its handle reports
 * it finished.
 */
#include "common/abort_handle.h"
#include "common/async_mutex.h"
#include "common/async_shared_mutex.h"
#include "common/bounded_queue.h"
#include "common/oneshot.h"
#include "common/race.h"
#include "common/tcp_stream.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace vintrel;
using namespace vintrel::common;

TEST(AsyncSmoke, Everything) {
    boost::asio::io_context ctx;
    AsyncMutex m;
    AsyncSharedMutex sm;
    BoundedQueue<int> q(2);
    auto [tx, rx] = OneShot<int>::make();
    auto r = test::run_task(ctx, [&]() -> Task<int> {
        auto g = co_await m.lock();
        auto s = co_await sm.lock_shared();
        // Capacity 2 leaves room for this value, so the send need not wait for the recv further
        // down.
        co_await q.send(1);
        tx.send(5);
        auto v = co_await rx.recv();
        auto w = co_await q.recv();
        std::vector<std::function<Task<Result<int>>()>> fs;
        fs.push_back([]() -> Task<Result<int>> { co_return 3; });
        auto f = co_await first_success(std::move(fs));
        auto t = co_await with_timeout([]() -> Task<Result<int>> { co_return 4; }(),
                                       std::chrono::seconds(1), "x");
        co_await sleep_for(std::chrono::milliseconds(1));
        // 5 from the one-shot, 1 from the queue, 3 and 4 from the two lambdas: 13.
        co_return *v + *w + *f + *t;
    }());
    EXPECT_EQ(r, 13);
    auto h = spawn_abortable(ctx.get_executor(), []() -> Task<void> { co_return; }());
    // A context that ran out of work stays stopped, and run() would return at once without this.
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(h.is_finished());
}
