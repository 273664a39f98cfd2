// A blocking call (reading a file from a disk that may be slow, or a network file system that
// stopped answering) run on a thread of its own, so that the event loop that awaits its result goes
// on serving every other task meanwhile.
#pragma once

#include "common/oneshot.h"
#include "common/proxy_stream.h"

#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace vintrel::common {

// The value of `fn()`, or nothing when no thread could be started for it. `fn` must own what it
// touches: when the awaiting task is cancelled the thread runs on to the end and its result is
// dropped. Meant for rare calls (one thread each), not for a stream of work.
template <class Fn>
Task<std::optional<std::invoke_result_t<Fn&>>> run_blocking(Fn fn) {
    using T = std::invoke_result_t<Fn&>;
    auto [tx, rx] = OneShot<T>::make();
    try {
        std::thread([fn = std::move(fn), tx = std::move(tx)]() mutable { tx.send(fn()); }).detach();
    } catch (const std::system_error&) {
        co_return std::nullopt;
    }
    co_return co_await rx.recv();
}

}  // namespace vintrel::common
