// An asynchronous reader-writer lock that prefers readers: a new reader gets in whenever no writer
// holds the lock, even while writers wait. A look-up taken under a read lock can therefore never
// deadlock against a writer queued behind an outer read lock of the same task (at the price that a
// steady stream of readers can keep a writer waiting). Writers are served in arrival order, and
// when a writer leaves, every waiting reader goes in before the next writer. Thread-safe; a
// cancelled waiter leaves the queue and holds nothing.
#pragma once

#include "common/detail/wait_list.h"
#include "common/proxy_stream.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace vintrel::common {

class AsyncSharedMutex {
    template <bool Exclusive>
    class BasicGuard {
    public:
        BasicGuard(BasicGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        BasicGuard& operator=(BasicGuard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        BasicGuard(const BasicGuard&) = delete;
        BasicGuard& operator=(const BasicGuard&) = delete;
        ~BasicGuard() { unlock(); }

        void unlock() {
            if (!owner_) return;
            auto* owner = std::exchange(owner_, nullptr);
            if constexpr (Exclusive) {
                owner->unlock();
            } else {
                owner->unlock_shared();
            }
        }
        bool owns_lock() const { return owner_ != nullptr; }

    private:
        friend class AsyncSharedMutex;
        explicit BasicGuard(AsyncSharedMutex* owner) : owner_(owner) {}
        AsyncSharedMutex* owner_;
    };

public:
    using SharedGuard = BasicGuard<false>;
    using UniqueGuard = BasicGuard<true>;

    AsyncSharedMutex() = default;
    AsyncSharedMutex(const AsyncSharedMutex&) = delete;
    AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

    // Both throw boost::system::system_error (operation_aborted) when cancelled while waiting.
    Task<SharedGuard> lock_shared();
    Task<UniqueGuard> lock();
    std::optional<SharedGuard> try_lock_shared();
    std::optional<UniqueGuard> try_lock();

private:
    void unlock_shared();
    void unlock();

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    detail::WaitList waiting_readers_;
    detail::WaitList waiting_writers_;
};

}  // namespace vintrel::common
