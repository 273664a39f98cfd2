// Drives a coroutine to its end on a fresh run of an io_context, for tests.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace vintrel::test {

// Runs `task` and everything it started until the context runs out of work; rethrows what
// the task threw. Fails loudly rather than hanging when the task never finishes.
template <class T>
T run_task(boost::asio::io_context& ctx, Task<T> task) {
    auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("task did not finish");
    return fut.get();
}

}  // namespace vintrel::test
