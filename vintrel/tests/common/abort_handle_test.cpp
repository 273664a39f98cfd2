#include "common/abort_handle.h"
#include "common/async_mutex.h"
#include "common/race.h"
#include "app/logger.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the context until `done` holds, in bounded steps.
template <class Pred>
bool run_until(asio::io_context& ctx, Pred done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
        ctx.restart();
        ctx.run_for(10ms);
    }
    return done();
}

Task<void> lock_and_mark(AsyncMutex& m, bool& unwound, bool& reached_end) {
    struct Flag {
        bool& f;
        ~Flag() { f = true; }
    } flag{unwound};
    auto g = co_await m.lock();
    reached_end = true;
}

TEST(AbortHandle, AbortCancelsATaskAtItsSuspensionPoint) {
    asio::io_context ctx;
    AsyncMutex m;
    auto held = m.try_lock();  // the task's lock is never granted
    bool unwound = false, reached_end = false;
    auto h = spawn_abortable(ctx.get_executor(), lock_and_mark(m, unwound, reached_end));
    ctx.run_for(20ms);
    EXPECT_FALSE(h.is_finished());
    h.abort();
    h.abort();  // repeated aborts are harmless
    ASSERT_TRUE(run_until(ctx, [&] { return h.is_finished(); }));
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(reached_end);
    held.reset();
    EXPECT_TRUE(m.try_lock()) << "the aborted waiter left an entry behind";
}

TEST(AbortHandle, DroppingTheHandleDetachesAbortOnDropAborts) {
    asio::io_context ctx;
    int finished_normally = 0;
    auto sleeper = [&](std::chrono::milliseconds d) -> Task<void> {
        co_await sleep_for(d);
        ++finished_normally;
    };
    AbortHandle kept;
    {
        AbortHandle dropped = spawn_abortable(ctx.get_executor(), sleeper(5ms));
        kept = dropped;  // handles are copies of one another
    }
    { AbortOnDrop scoped(spawn_abortable(ctx.get_executor(), sleeper(1h))); }
    AbortOnDrop moved_from(spawn_abortable(ctx.get_executor(), sleeper(1h)));
    AbortOnDrop owner = std::move(moved_from);
    auto owner_handle = owner.handle();
    owner = AbortOnDrop();  // replacing aborts the old task
    ASSERT_TRUE(run_until(ctx, [&] { return kept.is_finished() && owner_handle.is_finished(); }));
    // Only the detached task ran to its end; both sleepers ended within the bounded run.
    EXPECT_EQ(finished_normally, 1);
    EXPECT_TRUE(AbortHandle().is_finished());
}

// Spawned from inside a strand, a task still gets a strand of its own: it can run while the
// spawning handler is still busy, instead of queueing behind it.
TEST(AbortHandle, TaskSpawnedFromAStrandRunsBesideIt) {
    asio::io_context ctx;
    auto outer = asio::make_strand(ctx);
    std::atomic<bool> started{false};
    std::optional<bool> ran_beside;
    auto probe = [&]() -> Task<void> {
        co_await test::yield_now();  // from here on it runs on its strand's own turns
        started = true;
    };
    asio::post(outer, [&] {
        auto h = spawn_abortable(outer, probe());
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ran_beside = started.load();
    });
    ASSERT_TRUE(test::run_on_threads(ctx, 2, [&] { return ran_beside.has_value(); }));
    EXPECT_EQ(ran_beside, true);
}

TEST(AbortHandle, EscapingExceptionIsLoggedNotFatal) {
    auto dir =
        std::filesystem::temp_directory_path() / ("vintrel-abort-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "log.txt").string();
    ASSERT_TRUE(log::install_logger({4, log::Output::File, file}));
    asio::io_context ctx;
    auto h = spawn_abortable(ctx.get_executor(), []() -> Task<void> {
        co_await test::yield_now();
        throw std::runtime_error("session exploded");
    }());
    auto aborted = spawn_abortable(ctx.get_executor(), sleep_for(1h));
    aborted.abort();
    ASSERT_TRUE(run_until(ctx, [&] { return h.is_finished() && aborted.is_finished(); }));
    log::flush();
    std::ifstream f(file);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("ERROR vintrel::common: task ended by exception: session exploded"),
              std::string::npos)
        << text.str();
    // The unwinding that abort() caused is not reported as a failure.
    EXPECT_EQ(text.str().find("Operation canceled"), std::string::npos) << text.str();
    std::filesystem::remove_all(dir);
}

TEST(AbortHandle, APairMadeBeforeItsTaskStopsIt) {
    asio::io_context ctx;
    int ran = 0;
    auto body = [](int& n) -> Task<void> {
        ++n;
        co_await sleep_for(std::chrono::hours(1));
    };

    // Aborted before the start: the task never runs.
    auto [early, early_reg] = make_abort_pair(ctx.get_executor());
    early.abort();
    spawn_registered(std::move(early_reg), body(ran));
    EXPECT_TRUE(run_until(ctx, [&] { return early.is_finished(); }));
    EXPECT_EQ(ran, 0);

    // Started later, then aborted: it stops at its wait.
    auto [late, late_reg] = make_abort_pair(ctx.get_executor());
    spawn_registered(std::move(late_reg), body(ran));
    EXPECT_TRUE(run_until(ctx, [&] { return ran == 1; }));
    EXPECT_FALSE(late.is_finished());
    late.abort();
    EXPECT_TRUE(run_until(ctx, [&] { return late.is_finished(); }));
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vintrel::common
