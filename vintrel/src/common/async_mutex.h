// An asynchronous mutex: waiters suspend instead of blocking their thread and are served in
// arrival order. Thread-safe; a waiter that is cancelled leaves the queue and holds nothing.
#pragma once

#include "common/detail/wait_list.h"
#include "common/proxy_stream.h"

#include <mutex>
#include <optional>

namespace vintrel::common {

class AsyncMutex {
public:
    // Releases the mutex on destruction (or on unlock()); move-only.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }
        bool owns_lock() const { return owner_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Throws boost::system::system_error (operation_aborted) when cancelled while waiting.
    Task<Guard> lock();
    std::optional<Guard> try_lock();

private:
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    detail::WaitList waiters_;
};

}  // namespace vintrel::common
