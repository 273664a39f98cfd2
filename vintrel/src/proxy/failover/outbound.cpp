/*
 * Builds the state that a failover handler works from and arranges its health check.
 * new_failover_core makes the core and, when the settings ask for it, has prepare_health_check
 * park a task and its abort registration in pending_. begin_call later takes both out and spawns
 * them, so no probe runs before the first session. From then on the task and the handler meet in
 * one FailOverShared, whose mutex guards the schedule and the last activity.
 */
#include "proxy/failover/outbound.h"

#include <numeric>

namespace vintrel::proxy::failover {

// Until a health check rewrites it, the schedule is the order in which the actors were given:
// three actors start as {0, 1, 2}.
FailOverShared::FailOverShared(std::size_t actors) : schedule_(actors), last_active_(Clock::now()) {
    std::iota(schedule_.begin(), schedule_.end(), std::size_t{0});
}

std::vector<std::size_t> FailOverShared::schedule_copy() const {
    std::lock_guard lk(mutex_);
    return schedule_;
}

void FailOverShared::set_schedule(std::vector<std::size_t> schedule) {
    std::lock_guard lk(mutex_);
    schedule_ = std::move(schedule);
}

void FailOverShared::touch(Clock::time_point now) {
    std::lock_guard lk(mutex_);
    last_active_ = now;
}

Clock::time_point FailOverShared::last_active() const {
    std::lock_guard lk(mutex_);
    return last_active_;
}

// shared_ takes its size from the member actors_, which is declared, and so initialised, before
// it; the parameter has been moved from by then.
FailOverCore::FailOverCore(Actors actors, std::optional<AnyOutboundHandler> last_resort,
                           common::SharedNameResolver dns, std::uint32_t fail_timeout)
    : actors_(std::move(actors)),
      last_resort_(std::move(last_resort)),
      dns_(std::move(dns)),
      fail_timeout_(fail_timeout),
      shared_(std::make_shared<FailOverShared>(actors_.size())) {}

void FailOverCore::begin_call() const {
    shared_->touch(Clock::now());
    // The health check starts with the first session, right after it stored its start, so the
    // first cycle is never skipped as idle.
    std::optional<common::AbortRegistration> registration;
    std::optional<Task<void>> task;
    {
        // Swapping both parts out leaves empty optionals behind, so of several concurrent first
        // sessions just one gets the task. The spawn itself waits until the lock is released.
        std::lock_guard lk(pending_->mutex);
        registration.swap(pending_->registration);
        task.swap(pending_->task);
    }
    if (registration && task) common::spawn_registered(std::move(*registration), std::move(*task));
}

Result<common::AbortHandle> FailOverCore::prepare_health_check(
    const FailOverSettings& s, Network network, const boost::asio::any_io_executor& executor) {
    if (!executor) return fail_other("no executor for the health check");
    HealthCheckState state;
    // The task holds the same FailOverShared object as the core, so the schedule it writes is the
    // one that shared() hands out.
    state.shared = shared_;
    state.actors = actors_;
    state.dns = dns_;
    state.check_interval = s.check_interval;
    state.failover = s.failover;
    state.last_resort = last_resort_;
    state.health_check_timeout = s.health_check_timeout;
    state.health_check_delay = s.health_check_delay;
    state.health_check_active = s.health_check_active;
    state.network = network;
    auto [handle, registration] = common::make_abort_pair(executor);
    std::lock_guard lk(pending_->mutex);
    pending_->registration.emplace(std::move(registration));
    pending_->task.emplace(failover_health_check(std::move(state)));
    return handle;
}

Result<std::pair<FailOverCore, std::vector<common::AbortHandle>>> new_failover_core(
    Actors actors, const FailOverSettings& settings, std::optional<AnyOutboundHandler> last_resort,
    common::SharedNameResolver dns, Network network, const boost::asio::any_io_executor& executor) {
    FailOverCore core(std::move(actors), std::move(last_resort), std::move(dns),
                      settings.fail_timeout);
    std::vector<common::AbortHandle> handles;
    if (settings.health_check) {
        auto h = core.prepare_health_check(settings, network, executor);
        if (!h) return fail(std::move(h.error()));
        handles.push_back(std::move(*h));
    }
    // Moving the core carries its pointers to the shared and pending state along, so the task
    // prepared above still belongs to it.
    return std::pair{std::move(core), std::move(handles)};
}

std::unique_ptr<FallbackCache> new_fallback_cache(const FailOverSettings& settings) {
    // A capacity of 0 caches nothing, so it has no cache at all.
    if (!settings.fallback_cache || settings.cache_size == 0) return nullptr;
    return std::make_unique<FallbackCache>(settings.cache_size,
                                           std::chrono::minutes(settings.cache_timeout));
}

}  // namespace vintrel::proxy::failover
