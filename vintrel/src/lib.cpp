#include "lib.h"

#include "app/api/api_server.h"
#include "app/dispatcher.h"
#include "app/inbound/manager.h"
#include "app/logger.h"
#include "app/nat_manager.h"
#include "common/worker_pool.h"
#include "option/option.h"
#include "runtime/entry.h"
#include "runtime/reload.h"
#include "runtime/scheduler.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vintrel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::failure;

std::string EngineError::to_string() const {
    switch (kind) {
        case Kind::Failure: return message;
        case Kind::NoConfigFile: return "no associated config file";
        case Kind::Io: return "io error: " + message;
        case Kind::ReloadRequestNotSent: return "reload request not sent";
        case Kind::ReloadResultNotReceived: return "reload result not received";
        case Kind::RegistryPoisoned: return "runtime registry poisoned";
        case Kind::Superseded: return "superseded by a later reload";
    }
    return message;
}

std::size_t default_worker_count() {
    return common::usable_cores();
}

namespace {

constexpr const char* kTarget = "vintrel";

// A proxy in front of a browser holds a few descriptors per page; the usual soft limit of 1,024
// is reached long before the machine's own limit is. As servers do, take all the hard limit
// allows. Not being able to is no reason not to run.
void raise_open_file_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        VLOG_WARN(kTarget, "cannot read the open file limit: {}", std::strerror(errno));
        return;
    }
    if (lim.rlim_cur == lim.rlim_max) return;
    const auto soft = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        VLOG_WARN(kTarget, "cannot raise the open file limit from {}: {}", soft,
                  std::strerror(errno));
        return;
    }
    VLOG_DEBUG(kTarget, "raised the open file limit from {} to {}", soft, lim.rlim_max);
}

Task<app::api::ReloadOutcome> api_reload(std::shared_ptr<runtime::RuntimeEntry> entry) {
    using app::api::ReloadOutcome;
    auto r = co_await runtime::reload_runtime(std::move(entry));
    if (r) co_return ReloadOutcome::Reloaded;
    if (r.error().kind == EngineError::Kind::Superseded) co_return ReloadOutcome::Superseded;
    // The answer only says 202; the reason goes to the log so that a failure is never silent.
    VLOG_WARN(kTarget, "reload failed: {}", r.error().to_string());
    co_return ReloadOutcome::Failed;
}

Task<bool> api_send_shutdown(std::shared_ptr<runtime::RuntimeEntry> entry) {
    co_return co_await entry->send_shutdown();
}

// What the control API reaches of the entry; each route holds its own reference to it.
std::shared_ptr<const app::api::ApiRuntime> api_runtime_of(
    const std::shared_ptr<runtime::RuntimeEntry>& entry) {
    return std::make_shared<const app::api::ApiRuntime>(app::api::ApiRuntime{
        entry->stat_manager,
        [entry] { return api_reload(entry); },
        [entry] { return api_send_shutdown(entry); },
    });
}

using StartResult = std::expected<void, EngineError>;

// The configuration the launch options name, and the file it came from (what a reload re-reads).
struct LaunchConfig {
    std::shared_ptr<const config::InternalConfig> config;
    std::optional<std::string> path;
};

std::expected<LaunchConfig, EngineError> read_configuration(ConfigSource source) {
    LaunchConfig out;
    if (auto* f = std::get_if<ConfigFile>(&source)) {
        out.path = f->path;
        auto c = config::config_from_file(f->path);
        if (!c) return std::unexpected(failure(c.error().to_string()));
        out.config = std::make_shared<const config::InternalConfig>(std::move(*c));
    } else if (auto* t = std::get_if<ConfigText>(&source)) {
        auto c = config::config_from_string(t->text);
        if (!c) return std::unexpected(failure(c.error().to_string()));
        out.config = std::make_shared<const config::InternalConfig>(std::move(*c));
    } else {
        out.config = std::get<PrebuiltConfig>(source).config;
        if (!out.config) return std::unexpected(failure("empty prebuilt config"));
    }
    return out;
}

// The log output first, then what the reader passed over, so that it reaches that output.
StartResult set_up_logging(const LaunchConfig& launch) {
    const auto& cfg = *launch.config;
    // A cat inbound relays standard output, so console lines go to standard error.
    if (std::ranges::any_of(cfg.inbounds, [](const auto& ib) { return ib.protocol == "cat"; }))
        log::set_console_to_stderr(true);
    if (auto r = log::install_logger(runtime::log_settings_of(cfg)); !r)
        return std::unexpected(failure("log output: " + r.error().to_string()));
    runtime::log_config_warnings(cfg, launch.path ? std::string_view(*launch.path) : "config text");
    return {};
}

// The parts that carry traffic, and the runners that serve them.
struct EngineParts {
    app::SharedDnsClient dns;
    app::SharedOutboundManager outbounds;
    app::SharedRouter router;
    app::SharedStatManager stats;
    std::shared_ptr<app::Dispatcher> dispatcher;
    std::shared_ptr<app::NatManager> nat;
    std::unique_ptr<app::InboundManager> inbounds;
    // Run until the instance stops.
    app::Runners inner;
    // The listeners, when they are the only way traffic gets in: once every one of them has ended
    // (the port taken, say), the instance ends too instead of idling with nothing to serve, so its
    // caller learns that the proxy is not there. A listener that ends while others still run
    // changes nothing.
    app::Runners watched;
};

// Each part from the configuration, in the order in which they need each other: DNS, outbounds,
// rules, statistics, the dispatcher over them, then NAT and the inbounds that feed it.
std::expected<EngineParts, EngineError> build_parts(const config::InternalConfig& cfg,
                                                    runtime::Scheduler& sched) {
    EngineParts p;
    auto dns = app::new_dns_client(cfg.dns);
    if (!dns) return std::unexpected(failure(dns.error().to_string()));
    p.dns = std::move(*dns);
    auto outbounds = app::new_outbound_manager(cfg.outbounds, p.dns, app::outbound_protocols(),
                                               sched.io().get_executor());
    if (!outbounds) return std::unexpected(failure(outbounds.error().to_string()));
    p.outbounds = std::move(*outbounds);
    // An engine without one would take connections only to reset every one of them.
    if (p.outbounds->inner.handlers().empty())
        return std::unexpected(failure(app::no_outbound_error().message));
    p.router = app::new_rule_router(cfg.router, p.dns);
    p.stats = app::new_stat_manager();
    p.inner.push_back(app::stat_report_loop(p.stats));
    // The DNS client sends its queries as sessions through the dispatcher.
    p.dispatcher = app::new_dispatcher(p.outbounds, p.router, p.dns, p.stats);
    sched.block_on(app::attach_dns_dispatcher(p.dns, p.dispatcher));
    p.nat = app::new_nat_manager(p.dispatcher);
    auto inbounds = app::new_inbound_manager(cfg.inbounds, p.dispatcher, p.nat);
    if (!inbounds) return std::unexpected(failure(inbounds.error().to_string()));
    p.inbounds = std::move(*inbounds);

    // The listeners' runners: where a listener cannot start, the start fails here.
    auto listeners = app::network_runners(*p.inbounds);
    if (!listeners) return std::unexpected(failure(listeners.error().to_string()));
    auto cat = app::cat_runner(*p.inbounds);
    // Nothing would ever bring a session in: end now with the reason rather than idle in silence.
    if (listeners->empty() && !cat)
        return std::unexpected(
            failure("no inbound in the configuration listens or reads standard input"));
    if (cat) {
        p.inner.push_back(std::move(*cat));
        for (auto& r : *listeners) p.inner.push_back(std::move(r));
    } else {
        p.watched = std::move(*listeners);
    }
    return p;
}

// The control API's runner, when API_LISTEN names an address; none when it is empty.
std::expected<std::optional<app::Runner>, EngineError> control_api(
    const std::shared_ptr<runtime::RuntimeEntry>& entry, runtime::Scheduler& sched) {
    const auto& api = option::api_listen();
    if (api.empty()) return std::nullopt;
    auto addr = SocketAddr::parse(api);
    if (!addr)
        return std::unexpected(failure("parse SocketAddr failed: invalid socket address syntax"));
    auto runner = app::api::api_serve(api_runtime_of(entry), *addr, sched.io().get_executor());
    if (!runner) return std::unexpected(failure(runner.error().to_string()));
    return std::optional<app::Runner>(std::move(*runner));
}

// Runs the instance until the first of its outer runners ends: the shutdown wait in practice, or
// every watched listener having ended (then true). The reload loop never ends.
Task<bool> serve(std::shared_ptr<runtime::ReloadQueue> reload_rx,
                 std::shared_ptr<runtime::ShutdownQueue> shutdown_rx,
                 std::shared_ptr<runtime::RuntimeEntry> entry, app::Runners inner,
                 app::Runners watched, std::function<void()> on_stopping) {
    // Ends only when there were listeners to watch and all of them have ended.
    auto listeners = [](app::Runners rs) -> app::Runner {
        const bool watch = !rs.empty();
        co_await runtime::run_all_runners(std::move(rs));
        if (watch) co_return;
        co_await runtime::wait_forever();
    };
    // Taking the signal closes the channel in the same step: a second stop waiting for room (a
    // shutdown() from another thread) learns it was not the one that stopped the engine.
    // Completing closes it too, so later signals are refused rather than left waiting.
    // The stop is told at once, before the other runners are cancelled, so that whatever holds
    // their ending up cannot hold the caller's bound up too.
    auto shutdown_wait = [](std::shared_ptr<runtime::ShutdownQueue> rx,
                            std::function<void()> stopping) -> app::Runner {
        struct Closer {
            std::shared_ptr<runtime::ShutdownQueue> q;
            ~Closer() { q->close(); }
        } closer{rx};
        rx->close_on_next_take();
        co_await rx->recv();
        if (stopping) stopping();
    };
    // A reload may replace the manager's inner record, never the shared record itself.
    const auto outbound_manager = entry->outbound_manager;
    auto won =
        co_await (runtime::reload_loop(std::move(reload_rx), std::move(entry)) ||
                  runtime::run_all_runners(std::move(inner)) || listeners(std::move(watched)) ||
                  shutdown_wait(std::move(shutdown_rx), std::move(on_stopping)));
    // The outbounds' own tasks (health checks) stop with the engine.
    {
        auto guard = co_await outbound_manager->mutex.lock();
        outbound_manager->inner.abort_tasks();
    }
    co_return won.index() == 2;
}

StartResult run_instance(std::uint16_t rt_id, LaunchOptions opts) {
    auto reload_q = std::make_shared<runtime::ReloadQueue>(1);
    auto shutdown_q = std::make_shared<runtime::ShutdownQueue>(1);

    auto launch = read_configuration(std::exchange(opts.config, ConfigText{}));
    if (!launch) return std::unexpected(std::move(launch.error()));
    if (auto r = set_up_logging(*launch); !r) return r;
    raise_open_file_limit();

    // Everything below is built inside the scheduler and dropped before it.
    runtime::Scheduler sched(opts.runtime);
    auto parts = build_parts(*launch->config, sched);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto entry = std::make_shared<runtime::RuntimeEntry>(
        runtime::RuntimeEntry{reload_q, shutdown_q, parts->router, parts->dns, parts->outbounds,
                              parts->stats, launch->path});
    auto api = control_api(entry, sched);
    if (!api) return std::unexpected(std::move(api.error()));
    if (*api) parts->inner.push_back(std::move(**api));

    bool listeners_ended = false;
    {
        runtime::Registration registration(rt_id, entry);
        if (auto r = sched.start_workers(); !r)
            return std::unexpected(EngineError{EngineError::Kind::Io, r.error().to_string()});
        listeners_ended =
            sched.block_on(serve(reload_q, shutdown_q, entry, std::move(parts->inner),
                                 std::move(parts->watched), std::move(opts.on_stopping)));
        // Inbounds go first, so no new session starts while the rest is torn down.
        parts->inbounds.reset();
    }
    // Drop whatever still runs on the scheduler (sessions being relayed, spawned tasks).
    sched.stop();
    if (listeners_ended) return std::unexpected(failure("every inbound listener has ended"));
    return {};
}

}  // namespace

std::expected<void, EngineError> start(std::uint16_t runtime_id, LaunchOptions options) {
    try {
        return run_instance(runtime_id, std::move(options));
    } catch (const std::exception& e) {
        // Only a programming error gets here; report it rather than take the process down.
        VLOG_ERROR(kTarget, "engine failed: {}", e.what());
        return std::unexpected(failure(e.what()));
    }
}

bool shutdown(std::uint16_t runtime_id) {
    return runtime::shutdown_registered(runtime_id);
}

}  // namespace vintrel
