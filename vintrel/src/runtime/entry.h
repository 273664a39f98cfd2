// The control record of one running instance, and the process-wide registry that finds it by
// runtime id.
#pragma once

#include "app/dns_client.h"
#include "app/outbound/manager.h"
#include "app/router.h"
#include "app/stat_manager.h"
#include "common/async_mutex.h"
#include "common/bounded_queue.h"
#include "common/oneshot.h"
#include "lib.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vintrel::runtime {

struct ShutdownSignal {};

struct ReloadRequest {
    common::OneShot<std::expected<void, EngineError>>::Sender reply;
};

using ShutdownQueue = common::BoundedQueue<ShutdownSignal>;
using ReloadQueue = common::BoundedQueue<ReloadRequest>;

// Reloads take turns in the order they were asked: the mutex serves its waiters in arrival order
// and hands itself from one to the next. `waiting` counts the requests queued for it, so that one
// whose turn comes while a later one still waits stands down; the later one reads the file afresh
// anyway. A waiter that goes away (its client gone) leaves the count, so nobody stands down for it.
struct ReloadTurns {
    common::AsyncMutex running;
    std::atomic<std::size_t> waiting{0};
};

struct RuntimeEntry {
    std::shared_ptr<ReloadQueue> reload_tx;
    std::shared_ptr<ShutdownQueue> shutdown_tx;
    app::SharedRouter router;
    app::SharedDnsClient dns_client;
    app::SharedOutboundManager outbound_manager;
    app::SharedStatManager stat_manager;
    std::optional<std::string> config_path;
    std::shared_ptr<ReloadTurns> reload_turns = std::make_shared<ReloadTurns>();

    // False (with a warning) once the instance stopped listening. A signal already in the channel
    // is a stop on its way, whose taking closes the channel: waiting for room would only end in
    // the same refusal, given once the engine is gone and cannot answer any more.
    Task<bool> send_shutdown() const;
    // The same for a thread outside the engine.
    bool send_shutdown_blocking() const;
};

// Holds one instance's place in the registry for as long as it lives. Registering replaces an
// entry already under the id; the destructor removes the entry only while it is still this one,
// never one that a newer start put under the same id.
class Registration {
public:
    Registration(std::uint16_t id, std::shared_ptr<RuntimeEntry> entry);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::uint16_t id_;
    std::shared_ptr<RuntimeEntry> entry_;
};

// Hands the shutdown signal to the entry under `id`, holding the registry's lock meanwhile; false
// when there is none or it refused.
bool shutdown_registered(std::uint16_t id);

EngineError failure(std::string message);

}  // namespace vintrel::runtime
