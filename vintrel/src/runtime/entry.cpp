/*
 * Keeps a process-wide map from runtime id to the control record of an instance, and delivers stop
 * signals through it. A Registration puts its record in the map and takes it out again;
 * shutdown_registered looks a record up and pushes a signal into its shutdown queue. One mutex
 * guards the map, and registry() takes no lock itself, so callers hold registry_mutex() first.
 */
#include "runtime/entry.h"

#include "common/log.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace vintrel::runtime {

namespace {

constexpr const char* kTarget = "vintrel";

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::uint16_t, std::shared_ptr<RuntimeEntry>>& registry() {
    static std::map<std::uint16_t, std::shared_ptr<RuntimeEntry>> r;
    return r;
}

}  // namespace

Task<bool> RuntimeEntry::send_shutdown() const {
    auto r = shutdown_tx->try_send(ShutdownSignal{});
    if (r) co_return true;
    VLOG_WARN(kTarget, "sending shutdown signal failed: {}",
              r.error().first == common::SendError::Closed
                  ? "channel closed"
                  : "channel full: a shutdown signal is already on its way");
    co_return false;
}

// Retries about every millisecond while the queue is full, so it returns once the signal is
// accepted or the queue is closed. The sleep blocks the calling thread.
bool RuntimeEntry::send_shutdown_blocking() const {
    while (true) {
        auto r = shutdown_tx->try_send(ShutdownSignal{});
        if (r) return true;
        if (r.error().first == common::SendError::Closed) {
            VLOG_WARN(kTarget, "sending shutdown signal failed: {}", "channel closed");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Registration::Registration(std::uint16_t id, std::shared_ptr<RuntimeEntry> entry)
    : id_(id), entry_(std::move(entry)) {
    {
        std::lock_guard lk(registry_mutex());
        registry()[id_] = entry_;
    }
    VLOG_TRACE(kTarget, "added runtime {}", id_);
}

Registration::~Registration() {
    {
        std::lock_guard lk(registry_mutex());
        // Compares pointers, not contents: if A and then B registered under id 7, A's destructor
        // finds B's pointer and leaves it.
        if (auto it = registry().find(id_); it != registry().end() && it->second == entry_)
            registry().erase(it);
    }
    VLOG_TRACE(kTarget, "removed runtime {}", id_);
}

bool shutdown_registered(std::uint16_t id) {
    std::lock_guard lk(registry_mutex());
    auto it = registry().find(id);
    if (it == registry().end()) return false;
    // The lock is still held here, so registering or removing an instance on another thread waits
    // until the send returns.
    return it->second->send_shutdown_blocking();
}

EngineError failure(std::string message) {
    return EngineError{EngineError::Kind::Failure, std::move(message)};
}

}  // namespace vintrel::runtime
