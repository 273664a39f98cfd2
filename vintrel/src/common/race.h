// Racing and timing helpers for Result-returning tasks.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace vintrel::common {

// Suspends for `d`; throws system_error (operation_aborted) when cancelled.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs every task at once. The first success wins: the others are cancelled and awaited before it
// is returned. When all fail, the error of the last one to finish is returned ("no task" for an
// empty list). A task that throws counts as failed; when the last to finish threw, its exception
// is rethrown (this is how a cancellation of the whole race unwinds).
template <class T>
Task<Result<T>> first_success(std::vector<std::function<Task<Result<T>>()>> tasks) {
    namespace asio = boost::asio;
    if (tasks.empty()) co_return fail_other("no task");
    // One task has nothing to race against: it runs in the caller's frame, without a spawn.
    if (tasks.size() == 1) co_return co_await tasks.front()();
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<Result<T>>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& make : tasks) ops.push_back(asio::co_spawn(ex, make(), asio::deferred));

    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(
                                            [](const std::exception_ptr& e, const Result<T>& r) {
                                                return !e && r.has_value()
                                                           ? asio::cancellation_type::terminal
                                                           : asio::cancellation_type::none;
                                            },
                                            asio::use_awaitable);

    for (std::size_t i : order) {
        if (!errors[i] && results[i].has_value()) co_return std::move(results[i]);
    }
    std::size_t last = order.back();
    if (errors[last]) std::rethrow_exception(errors[last]);
    co_return std::move(results[last]);
}

// The task's result, or a timed-out error carrying `msg` when it takes longer than `d` (the task
// is cancelled and awaited first). Exceptions from the task propagate.
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> task, std::chrono::steady_clock::duration d,
                             std::string msg) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    auto [order, error, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(task), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    // The timer firing on its own is the time-out; a cancelled timer means the task ended first
    // or the whole operation was cancelled, and then the task's outcome is what counts.
    if (order[0] == 1 && !timer_ec) co_return fail(IoError::timed_out(std::move(msg)));
    if (error) std::rethrow_exception(error);
    co_return std::move(result);
}

}  // namespace vintrel::common
