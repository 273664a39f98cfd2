// Helpers for driving coroutines in tests.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <stdexcept>
#include <string>
#include <utility>

namespace vintrel::test {

// Runs `task` and everything it started until the context runs out of work (at most `limit`);
// rethrows what the task threw. Fails loudly instead of hanging when the task never finishes.
template <class T>
T run_task(boost::asio::io_context& ctx, Task<T> task,
           std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.restart();
    ctx.run_for(limit);
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("task did not finish");
    return fut.get();
}

// Runs `task` until it finishes (at most `limit`), leaving what it started and left waiting (a
// timer of minutes, say) to the context's destruction; rethrows what the task threw.
template <class T>
T run_until_done(boost::asio::io_context& ctx, Task<T> task,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        if (ctx.stopped()) ctx.restart();
        if (ctx.run_one_for(std::chrono::milliseconds(100)) == 0 && ctx.stopped()) break;
    }
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("task did not finish");
    return fut.get();
}

// Runs `ctx` on `threads` threads until `done()` holds (checked every few milliseconds, for at
// most `limit`), then stops them. Returns `done()`.
inline bool run_on_threads(boost::asio::io_context& ctx, int threads,
                           const std::function<bool()>& done,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    auto work = boost::asio::make_work_guard(ctx);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.stop();
    for (auto& t : pool) t.join();
    return done();
}

// Lets every other ready handler on the executor run once before continuing.
inline Task<void> yield_now() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
}

// Yields `n` times: a deterministic way to order coroutines on one thread.
inline Task<void> yield_times(int n) {
    for (int i = 0; i < n; ++i) co_await yield_now();
}

// True when `op` completes within `d`; otherwise it is cancelled (and awaited) and false is
// returned. What the operation produced is dropped, which releases any guard it returned.
template <class T>
Task<bool> completes_within(Task<T> op, std::chrono::steady_clock::duration d) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0;
}

// What reading a stream to its end gave: the bytes, each read's size, and the error text ("" at
// a clean end).
struct ReadToEnd {
    Bytes bytes;
    std::vector<std::size_t> sizes;
    std::string error;
};
// Reads `s` to its end or an error with a buffer of `bufsize` bytes: awaited reads, or with
// `non_blocking` try_read, which must never answer "would wait".
inline ReadToEnd read_to_end(boost::asio::io_context& io, ProxyStream& s, std::size_t bufsize,
                             bool non_blocking = false) {
    ReadToEnd r;
    Bytes buf(bufsize);
    for (;;) {
        Result<std::size_t> n = std::size_t{0};
        if (non_blocking) {
            auto t = s.try_read(buf);
            if (!t) throw std::runtime_error("try_read would wait");
            n = std::move(*t);
        } else {
            n = run_task(io, s.read(buf));
        }
        if (!n) {
            r.error = n.error().message;
            return r;
        }
        if (*n == 0) return r;
        r.sizes.push_back(*n);
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace vintrel::test

// ASSERT_TRUE for the body of a Task<void> coroutine (gtest's ASSERTs use a plain return).
#define TASK_ASSERT_TRUE(cond)                           \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)
