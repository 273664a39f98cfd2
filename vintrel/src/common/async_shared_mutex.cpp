/*
 * Grants and passes on a reader-writer lock through two counters of ownership, readers_ and
 * writer_, both guarded by mutex_. An acquirer first tries the fast path, then parks, and rechecks
 * under the mutex as it joins its queue. Whoever releases the lock records the new owner before
 * waking it, so a woken task builds its guard without touching the state again.
 */
#include "common/async_shared_mutex.h"

#include <boost/system/system_error.hpp>

namespace vintrel::common {

Task<AsyncSharedMutex::SharedGuard> AsyncSharedMutex::lock_shared() {
    if (auto g = try_lock_shared()) co_return std::move(*g);
    auto [ec] = co_await detail::park(
        mutex_, waiting_readers_, [](detail::Waiter&) {},
        [this](detail::Wakeups&) -> std::optional<detail::error_code> {
            if (writer_) return std::nullopt;
            ++readers_;
            return detail::error_code{};
        });
    if (ec) throw boost::system::system_error(ec, "lock_shared");
    // The read share was counted for us when we were woken.
    co_return SharedGuard(this);
}

Task<AsyncSharedMutex::UniqueGuard> AsyncSharedMutex::lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    auto [ec] = co_await detail::park(
        mutex_, waiting_writers_, [](detail::Waiter&) {},
        [this](detail::Wakeups&) -> std::optional<detail::error_code> {
            // This waiter is already in the queue, so a size of 1 means nobody is ahead.
            if (writer_ || readers_ > 0 || waiting_writers_.size() > 1) return std::nullopt;
            writer_ = true;
            return detail::error_code{};
        });
    if (ec) throw boost::system::system_error(ec, "lock");
    co_return UniqueGuard(this);
}

std::optional<AsyncSharedMutex::SharedGuard> AsyncSharedMutex::try_lock_shared() {
    std::lock_guard lk(mutex_);
    if (writer_) return std::nullopt;
    ++readers_;
    return SharedGuard(this);
}

std::optional<AsyncSharedMutex::UniqueGuard> AsyncSharedMutex::try_lock() {
    std::lock_guard lk(mutex_);
    if (writer_ || readers_ > 0 || !waiting_writers_.empty()) return std::nullopt;
    writer_ = true;
    return UniqueGuard(this);
}

void AsyncSharedMutex::unlock_shared() {
    detail::Wakeups wake;
    std::lock_guard lk(mutex_);
    // Readers park only while writer_ is set, so none can be waiting here.
    if (--readers_ == 0 && wake.take_front(waiting_writers_)) writer_ = true;
}

void AsyncSharedMutex::unlock() {
    detail::Wakeups wake;
    std::lock_guard lk(mutex_);
    writer_ = false;
    if (!waiting_readers_.empty()) {
        // Counted before take_all empties the list: with three waiting readers, readers_ goes from
        // 0 to 3, and the third release admits a writer.
        readers_ += waiting_readers_.size();
        wake.take_all(waiting_readers_, {});
    } else if (wake.take_front(waiting_writers_)) {
        writer_ = true;
    }
}

}  // namespace vintrel::common
