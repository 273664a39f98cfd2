// The check every layer's fast path owes: a bulk transfer through the relay makes no event-loop
// trip per chunk. A layer that hands over what it has at once (try_read, try_write, gathering
// under `more`) lets the relay move many chunks in one handler; one that always answers "would
// wait" costs a handler, and a flush, for every chunk that crosses it.
#pragma once

#include "common/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace vintrel::test {

// Runs `task` on an event loop of its own until nothing is left to do; the number of handlers
// that took. Rethrows what the task threw.
inline std::size_t handlers_to_finish(Task<void> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    const std::size_t handlers = io.run();
    done.get();
    return handlers;
}

// Relays between `a` and `b` through a buffer of `buffer` bytes, on an event loop of its own, until
// both directions have ended; the number of handlers that took.
inline std::size_t relay_handlers(ProxyStream& a, ProxyStream& b, std::size_t buffer = 2048) {
    return handlers_to_finish([](ProxyStream& a, ProxyStream& b, std::size_t buffer) -> Task<void> {
        auto r = co_await common::copy_bidirectional_with_timeout(
            a, b, buffer, std::chrono::seconds(5), std::chrono::seconds(5));
        EXPECT_TRUE(r) << r.error().message;
    }(a, b, buffer));
}

// The rule: `chunks` chunks crossed in fewer than a quarter as many handlers.
inline ::testing::AssertionResult no_trip_per_chunk(std::size_t handlers, std::size_t chunks) {
    if (handlers * 4 < chunks) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << handlers << " event-loop handlers for " << chunks << " chunks";
}

}  // namespace vintrel::test
