/*
 * Tests two ways of limiting concurrent tasks: a race that returns the first success, and a time
 * limit around a single task. The contenders finish after a set number of yields, or sleep for an
 * hour, and write how they ended into strings owned by the test. Counting yields fixes the
 * finishing order without real delays, and the strings show whether losers were really cancelled.
 */
#include "common/race.h"
#include "support/run_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_task;
using Maker = std::function<Task<Result<int>>()>;

// A contender that finishes after `turns` yields with `outcome`, or stays (for an hour) when
// `turns` is negative. `ended` records how it left: "ok", "err" or "cancelled".
Maker contender(int turns, Result<int> outcome, std::string& ended) {
    // The outcome is copied but ended is held by reference, so the test's string must outlive the
    // task.
    return [turns, outcome, &ended]() -> Task<Result<int>> {
        // The destructor runs however the coroutine ends. If it is torn down while suspended, done
        // is still false and "cancelled" is written.
        struct Mark {
            std::string& ended;
            bool done = false;
            ~Mark() {
                if (!done) ended = "cancelled";
            }
        } mark{ended};
        if (turns < 0) co_await sleep_for(1h);
        co_await test::yield_times(turns);
        // Must be set before the coroutine returns, or the destructor would overwrite "ok" or
        // "err" with "cancelled".
        mark.done = true;
        ended = outcome ? "ok" : "err";
        co_return outcome;
    };
}

TEST(FirstSuccess, FirstSuccessWinsAndLosersAreCancelledBeforeItReturns) {
    asio::io_context ctx;
    std::string a, b, c, d;
    std::string at_return;
    auto r = run_task(ctx, [&]() -> Task<Result<int>> {
        // (GCC 12 rejects a braced list built inside a coroutine, hence the named vector.)
        std::vector<Maker> makers{
            contender(1, fail_other("refused"), a), contender(-1, 1, b),  // slow
            contender(3, 3, c),                                           // first success
            contender(6, 4, d),                                           // would succeed later
        };
        auto res = co_await first_success(std::move(makers));
        // Captured inside the coroutine, directly after the race returns. Reading the strings
        // after run_task would also accept losers that were cancelled later.
        at_return = a + "," + b + "," + c + "," + d;
        co_return res;
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3);
    // The failure after one yield does not end the race; the success after three does, cutting off
    // both the sleeper and the contender that needed six.
    EXPECT_EQ(at_return, "err,cancelled,ok,cancelled");
}

TEST(FirstSuccess, AllFailingGivesTheLastErrorToFinish) {
    asio::io_context ctx;
    std::string a, b, c;
    // They finish in the order third, first, second, after 0, 2 and 5 yields. The error returned
    // is thus chosen by finishing time and not by place in the list.
    auto r = run_task(ctx, first_success<int>({
                               contender(2, fail_other("second"), a),
                               contender(5, fail(IoError::timed_out("last")), b),
                               contender(0, fail_other("first"), c),
                           }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().message, "last");

    // With no contenders nothing could ever finish, so the race must report an error of its own
    // instead of waiting.
    auto none = run_task(ctx, first_success<int>({}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::Other);
    EXPECT_EQ(none.error().message, "no task");
}

TEST(FirstSuccess, CancellingTheRaceCancelsEveryContender) {
    asio::io_context ctx;
    std::string a, b;
    run_task(ctx, [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        std::vector<Maker> makers{contender(-1, 1, a), contender(-1, 2, b)};
        // When the timer wins, || cancels the race and waits for it to end, so both contenders
        // have written their strings by the time this resumes.
        auto r = co_await (first_success(std::move(makers)) || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
    }());
    EXPECT_EQ(a, "cancelled");
    EXPECT_EQ(b, "cancelled");
}

TEST(WithTimeout, TimesOutCancellingTheTaskOrPassesItsResultOn) {
    asio::io_context ctx;
    std::string slow, quick, failing;
    // The lambda's captures live in the temporary Maker, which lasts until this whole statement,
    // including run_task, is done.
    auto late = run_task(ctx, with_timeout(contender(-1, 1, slow)(), 5ms, "dial timed out"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(late.error().message, "dial timed out");
    EXPECT_EQ(slow, "cancelled");

    auto ok = run_task(ctx, with_timeout(contender(2, 7, quick)(), 10s, "x"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    // An error from the task itself comes through unchanged; the text "x" is reserved for a
    // time-out.
    auto err =
        run_task(ctx, with_timeout(contender(2, fail_other("refused"), failing)(), 10s, "x"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "refused");
}

TEST(WithTimeout, ExceptionsFromTheTaskPropagate) {
    asio::io_context ctx;
    auto thrower = []() -> Task<Result<int>> {
        // Yielding first makes the exception arise after the task has been suspended and resumed,
        // not during its first step.
        co_await test::yield_now();
        throw std::logic_error("bug");
    };
    // An exception is passed on to the caller and is not turned into a failed Result.
    EXPECT_THROW(run_task(ctx, with_timeout(thrower(), 10s, "x")), std::logic_error);
}

}  // namespace
}  // namespace vintrel::common
