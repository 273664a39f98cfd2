#include "runtime/reload.h"

#include "common/blocking.h"
#include "common/regular_file.h"
#include "runtime/scheduler.h"

namespace vintrel::runtime {

namespace {

constexpr const char* kTarget = "vintrel";

// config_from_file, with the reading done on a thread of its own: a slow disk or a stuck network
// file system then holds that thread, never the event loop that every session runs on. The
// parsing stays here, as a conf file's [Env] section changes the process's environment.
Task<Result<config::InternalConfig>> read_config_off_loop(const std::string& path) {
    auto format = config::config_format_of(path);
    if (!format) co_return fail(std::move(format.error()));
    // Named, not a temporary: GCC 12 mishandles prvalue arguments of awaited coroutines.
    auto read = [path] { return common::read_regular_file(path); };
    auto text = co_await common::run_blocking(std::move(read));
    if (!text) co_return fail_other("cannot start a thread to read the config file");
    if (!*text) co_return fail(std::move(text->error()));
    co_return config::config_from_content(*format, **text);
}

// What a reload puts in force, all of it built before any of it is.
struct ReloadBuild {
    app::RouteRules rules;
    std::vector<SocketAddr> dns_servers;
    app::DnsHosts dns_hosts;
    app::BuiltOutbounds outbounds;
};

// The building steps that read files (GeoIP databases, certificates), in the order of the steps
// they serve. They start no task and touch nothing the engine serves with, so they run on a thread
// of their own, away from the event loop. The first failure is the reload's, named after its step
// where its own text does not say it.
Result<ReloadBuild> build_off_loop(const config::InternalConfig& cfg,
                                   const app::SharedDnsClient& dns) {
    ReloadBuild b;
    if (cfg.router) app::load_rules(b.rules, cfg.router->rules);
    if (!cfg.dns) return fail_other("empty dns config");
    auto servers = app::load_dns_servers(cfg.dns->servers);
    if (!servers) return fail_other("dns servers: " + servers.error().to_string());
    b.dns_servers = std::move(*servers);
    b.dns_hosts = app::load_dns_hosts(*cfg.dns);
    auto outbounds = app::build_plain_outbounds(cfg.outbounds, dns);
    if (!outbounds) return fail(std::move(outbounds.error()));
    b.outbounds = std::move(*outbounds);
    return b;
}

}  // namespace

log::LogSettings log_settings_of(const config::InternalConfig& cfg) {
    log::LogSettings s;
    if (cfg.log) {
        s.level = static_cast<std::uint32_t>(cfg.log->level);
        s.output = static_cast<std::uint32_t>(cfg.log->output) == 1 ? log::Output::File
                                                                    : log::Output::Console;
        s.output_file = cfg.log->output_file;
    }
    return s;
}

void log_config_warnings(const config::InternalConfig& cfg, std::string_view source) {
    for (const auto& w : cfg.warnings) VLOG_WARN("vintrel::config", "{}: {}", source, w);
}

namespace {

// One reload in its turn. Everything is built first; only once all of it has built is it put in
// force, in this order and each under its own write lock, so a reload that fails changes nothing
// (the log file last of all: a failed reload leaves no new file behind). Sessions already running
// keep the handlers they hold; the dispatcher looks handlers up per session, so new ones get the
// new. Sessions hold these read locks for work in memory only, never across a wait for the
// network, so a write lock here does not wait behind steady traffic: a route choice or a look-up
// in flight finishes with the rules and servers it copied when it began.
Task<std::expected<void, EngineError>> reload_in_turn(std::shared_ptr<RuntimeEntry> entry) {
    const std::string& path = *entry->config_path;
    VLOG_INFO(kTarget, "reloading from config file: {}", path);
    auto read = co_await read_config_off_loop(path);
    if (!read) co_return std::unexpected(failure(read.error().to_string()));
    log_config_warnings(*read, path);
    auto cfg = std::make_shared<const config::InternalConfig>(std::move(*read));

    // Named, not a temporary: GCC 12 mishandles prvalue arguments of awaited coroutines.
    auto build = [cfg, dns = entry->dns_client] { return build_off_loop(*cfg, dns); };
    auto built = co_await common::run_blocking(std::move(build));
    if (!built) co_return std::unexpected(failure("cannot start a thread for the reload"));
    if (!*built) co_return std::unexpected(failure(built->error().to_string()));
    ReloadBuild& b = **built;
    // The composed outbounds start their tasks on the engine, so they are built here; a reload cut
    // short before it applies them stops those tasks again.
    if (auto r = app::build_composed_outbounds(entry->outbound_manager->inner, cfg->outbounds,
                                               entry->dns_client, b.outbounds);
        !r)
        co_return std::unexpected(failure(r.error().to_string()));
    struct Unapplied {
        app::BuiltOutbounds* outbounds;
        ~Unapplied() {
            if (outbounds) app::discard_outbounds(*outbounds);
        }
    } unapplied{&b.outbounds};
    auto open_log = [settings = log_settings_of(*cfg)] { return log::prepare_logger(settings); };
    auto logger = co_await common::run_blocking(std::move(open_log));
    if (!logger) co_return std::unexpected(failure("cannot start a thread for the reload"));
    if (!*logger) co_return std::unexpected(failure("log output: " + logger->error().to_string()));

    log::apply_logger(std::move(**logger));
    {
        auto lock = co_await entry->router->mutex.lock();
        app::apply_rules(entry->router->inner, std::move(b.rules), cfg->router);
    }
    {
        auto lock = co_await entry->dns_client->mutex.lock();
        app::apply_dns(entry->dns_client->inner, std::move(b.dns_servers), std::move(b.dns_hosts));
    }
    {
        auto lock = co_await entry->outbound_manager->mutex.lock();
        unapplied.outbounds = nullptr;
        app::apply_outbounds(entry->outbound_manager->inner, std::move(b.outbounds));
    }
    VLOG_INFO(kTarget, "reloaded from config file: {}", path);
    co_return std::expected<void, EngineError>{};
}

}  // namespace

// Reloads run one at a time in the order asked, so the state in force is always that of the last
// file read: a reload asked while another builds waits for it, and one whose turn comes after a
// later one was asked stands down as superseded, as the later one reads the file afresh.
Task<std::expected<void, EngineError>> reload_runtime(std::shared_ptr<RuntimeEntry> entry) {
    if (!entry->config_path)
        co_return std::unexpected(EngineError{EngineError::Kind::NoConfigFile, {}});
    auto turns = entry->reload_turns;
    auto turn = turns->running.try_lock();
    if (!turn) {
        VLOG_INFO(kTarget, "reload asked while another is under way; it runs after it");
        struct Queued {
            std::atomic<std::size_t>& waiting;
            explicit Queued(std::atomic<std::size_t>& n) : waiting(n) { ++waiting; }
            ~Queued() { --waiting; }
        };
        {
            Queued queued(turns->waiting);
            turn.emplace(co_await turns->running.lock());
        }
        if (turns->waiting.load() > 0) {
            VLOG_INFO(kTarget, "reload superseded by a later one");
            co_return std::unexpected(EngineError{EngineError::Kind::Superseded, {}});
        }
    }
    co_return co_await reload_in_turn(std::move(entry));
}

// Nothing in this engine sends on the channel; the control API reloads through reload_runtime
// directly.
app::Runner reload_loop(std::shared_ptr<ReloadQueue> rx, std::shared_ptr<RuntimeEntry> entry) {
    while (true) {
        auto req = co_await rx->recv();
        if (!req) {
            VLOG_WARN(kTarget, "receiving none reload signal");
            // Keep the instance's outer race undecided: a closed reload channel must not stop it.
            co_await wait_forever();
            co_return;
        }
        auto result = co_await reload_runtime(entry);
        if (!req->reply.send(std::move(result)))
            VLOG_WARN(kTarget, "sending reload result failed: {}", "sending on a closed channel");
    }
}

}  // namespace vintrel::runtime
