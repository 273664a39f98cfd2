#include "common/async_mutex.h"

#include <boost/system/system_error.hpp>

namespace vintrel::common {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    auto [ec] = co_await detail::park(
        mutex_, waiters_, [](detail::Waiter&) {},
        [this](detail::Wakeups&) -> std::optional<detail::error_code> {
            // Released between the fast path and parking. Only an empty queue may barge.
            if (!locked_ && waiters_.size() == 1) {
                locked_ = true;
                return detail::error_code{};
            }
            return std::nullopt;
        });
    if (ec) throw boost::system::system_error(ec, "lock");
    // Ownership was handed over with the wake-up; nothing between here and the guard can throw.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(mutex_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    detail::Wakeups wake;
    std::lock_guard lk(mutex_);
    // Hand the mutex straight to the next waiter so nobody can slip in before it resumes.
    if (!wake.take_front(waiters_)) locked_ = false;
}

}  // namespace vintrel::common
