/*
 * Turns a request to switch the proxy on or off into new connection flags and hands them to a
 * backend, logging failures instead of passing them on. A switch runs in a fixed order: query the
 * current flags, plan the new ones from them, then apply the plan, so that bits the switch does
 * not own survive. Start-up repair and the switch-off limited to this process leave the judgement
 * to the backend and only act on or log its answer. The in-memory backend at the end takes the
 * same calls under one mutex and runs its hooks outside it.
 */
#include "system_proxy/system_proxy.h"

#include "app/logger.h"

namespace velmorastride::system_proxy {

// With old flags 9 (direct and auto-detect), enabling gives 11 and disabling that gives 9 again.
// An unknown state counts as 0, so enabling then gives 2 alone and disabling gives 1.
ProxyPlan plan_system_proxy(std::optional<std::uint32_t> current_flags, std::string_view server,
                            bool enable) {
    const std::uint32_t old = current_flags.value_or(0);
    ProxyPlan plan;
    if (enable && (old & PROXY_TYPE_PROXY)) plan.notice = "homo is already enabled!";
    // An exact comparison: flags 9 have the proxy bit off too, yet bring no notice.
    if (!enable && old == PROXY_TYPE_DIRECT) plan.notice = "homo is already disabled!";
    // Only the proxy and direct bits move; auto-detect and the auto-config URL stay as the user set
    // them.
    plan.setting.flags =
        enable ? (old | PROXY_TYPE_PROXY) : ((old & ~PROXY_TYPE_PROXY) | PROXY_TYPE_DIRECT);
    plan.setting.server = std::string(server);
    return plan;
}

bool SystemProxy::set_system_proxy(std::string_view server, bool enable) {
    std::optional<std::uint32_t> flags;
    // A failed query leaves flags empty and the switch goes on, so auto-detect and auto-config
    // bits cannot be carried over in that case.
    if (auto queried = backend_->query_flags()) {
        flags = *queried;
    } else {
        VLOG_WARN("velmorastride::win", "[{}] reading the system proxy failed: {}",
                  backend_->name(), queried.error());
    }
    const ProxyPlan plan = plan_system_proxy(flags, server, enable);
    if (plan.notice) VLOG_INFO("velmorastride::win", "{}", *plan.notice);
    if (auto written = backend_->apply(plan.setting); !written) {
        VLOG_WARN("velmorastride::win", "[{}] setting the system proxy failed: {}",
                  backend_->name(), written.error());
    }
    return true;
}

void SystemProxy::disable_own_system_proxy() {
    if (backend_->own_switch_on_in_force()) return disable_system_proxy();
    VLOG_INFO("velmorastride::win",
              "[{}] the system proxy in force was not switched on by this process: left as it is",
              backend_->name());
}

// Repair::Nothing matches no branch and so leaves no log line.
void SystemProxy::recover_system_proxy() {
    auto recovered = backend_->recover();
    if (!recovered) {
        VLOG_WARN("velmorastride::win", "[{}] putting right a system proxy left on failed: {}",
                  backend_->name(), recovered.error());
    } else if (recovered->repair == Repair::PutBack) {
        VLOG_INFO("velmorastride::win",
                  "[{}] the system proxy still named our engine, which no longer runs: the "
                  "user's own setting was put back as it was before ({})",
                  backend_->name(), recovered->detail);
    } else if (recovered->repair == Repair::SwitchedOff) {
        VLOG_INFO("velmorastride::win",
                  "[{}] the system proxy still named our engine, which no longer runs: nothing "
                  "of the user's own setting was kept, so the proxy was switched off ({})",
                  backend_->name(), recovered->detail);
    }
}

std::expected<std::uint32_t, std::string> RecordingBackend::query_flags() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = query_hook_;
    }
    // The mutex is not recursive, so a hook may call this backend only because the lock is
    // released here. The flags are read afterwards, so a change the hook makes is already in the
    // answer.
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (!flags_) return std::unexpected(std::string("query refused"));
    return *flags_;
}

std::expected<void, std::string> RecordingBackend::apply(const ProxySetting& setting) {
    std::function<void(const ProxySetting&)> hook;
    {
        std::lock_guard lock(mutex_);
        // A refused write returns before anything changes: it is not recorded, the flags stay and
        // the hook is not called.
        if (fail_writes_) return std::unexpected(std::string("write refused"));
        writes_.push_back(setting);
        flags_ = setting.flags;
        hook = hook_;
    }
    if (hook) hook(setting);
    return {};
}

void RecordingBackend::fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

std::vector<ProxySetting> RecordingBackend::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::optional<std::uint32_t> RecordingBackend::flags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}

void RecordingBackend::on_write(std::function<void(const ProxySetting&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void RecordingBackend::set_own_switch_on(bool own) {
    std::lock_guard lock(mutex_);
    own_switch_on_ = own;
}

bool RecordingBackend::own_switch_on_in_force() {
    std::lock_guard lock(mutex_);
    return own_switch_on_;
}

void RecordingBackend::on_query(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    query_hook_ = std::move(hook);
}

}  // namespace velmorastride::system_proxy
