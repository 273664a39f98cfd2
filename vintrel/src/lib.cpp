#include "lib.h"

#include "app/api/api_server.h"
#include "app/dispatcher.h"
#include "app/dns_client.h"
#include "app/inbound/manager.h"
#include "app/logger.h"
#include "app/nat_manager.h"
#include "app/outbound/manager.h"
#include "app/router.h"
#include "app/runner.h"
#include "app/stat_manager.h"
#include "common/blocking.h"
#include "common/bounded_queue.h"
#include "common/event_loops.h"
#include "common/oneshot.h"
#include "config/config.h"
#include "common/regular_file.h"
#include "common/worker_pool.h"
#include "option/option.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace vintrel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "vintrel";

struct ShutdownSignal {};

struct ReloadRequest {
    common::OneShot<std::expected<void, EngineError>>::Sender reply;
};

using ShutdownQueue = common::BoundedQueue<ShutdownSignal>;
using ReloadQueue = common::BoundedQueue<ReloadRequest>;

}  // namespace

std::string EngineError::to_string() const {
    switch (kind) {
        case Kind::Failure: return message;
        case Kind::NoConfigFile: return "no associated config file";
        case Kind::Io: return "io error: " + message;
        case Kind::ReloadRequestNotSent: return "reload request not sent";
        case Kind::ReloadResultNotReceived: return "reload result not received";
        case Kind::RegistryPoisoned: return "runtime registry poisoned";
    }
    return message;
}

// The control record of one running instance.
struct RuntimeEntry {
    std::shared_ptr<ReloadQueue> reload_tx;
    std::shared_ptr<ShutdownQueue> shutdown_tx;
    app::SharedRouter router;
    app::SharedDnsClient dns_client;
    app::SharedOutboundManager outbound_manager;
    app::SharedStatManager stat_manager;
    std::optional<std::string> config_path;

    // False (with a warning) once the instance stopped listening. A signal already in the channel
    // is a stop on its way, whose taking closes the channel: waiting for room would only end in
    // the same refusal, given once the engine is gone and cannot answer any more.
    Task<bool> send_shutdown() const {
        if (shutdown_tx->try_send(ShutdownSignal{})) co_return true;
        VLOG_WARN(kTarget, "sending shutdown signal failed: {}", "channel closed");
        co_return false;
    }
    // The same for a thread outside the engine.
    bool send_shutdown_blocking() const {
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
};

namespace {

std::mutex& runtime_registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::uint16_t, std::shared_ptr<RuntimeEntry>>& runtime_registry() {
    static std::map<std::uint16_t, std::shared_ptr<RuntimeEntry>> r;
    return r;
}

EngineError failure(std::string msg) {
    return EngineError{EngineError::Kind::Failure, std::move(msg)};
}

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

}  // namespace

std::size_t default_worker_count() {
    return common::usable_cores();
}

namespace {

// One event loop: an io_context whose shutdown and destruction the scheduler may order across
// all loops of the instance, as a task of one loop holds sockets and timers of the others.
class Loop final : public asio::io_context {
public:
    using asio::execution_context::destroy;
    using asio::execution_context::shutdown;
};

// The instance's scheduler: one event loop driven by the caller alone, or one event loop per
// worker thread, the first of which builds and runs the engine's own tasks. Each loop has its own
// reactor and its own relay turns; the stream listeners accept on every loop (event_loops.h).
class Scheduler {
public:
    explicit Scheduler(const RuntimeKind& kind) {
        if (std::holds_alternative<MultiThreadDefault>(kind)) {
            workers_ = default_worker_count();
            stack_ = std::get<MultiThreadDefault>(kind).stack_size;
        } else if (std::holds_alternative<MultiThreadSized>(kind)) {
            workers_ = std::max<std::size_t>(1, std::get<MultiThreadSized>(kind).workers);
            stack_ = std::get<MultiThreadSized>(kind).stack_size;
        }
        const std::size_t n = std::max<std::size_t>(1, workers_);
        std::vector<asio::any_io_executor> executors;
        for (std::size_t i = 0; i < n; ++i) {
            loops_.push_back(std::make_unique<Loop>());
            work_.emplace_back(loops_.back()->get_executor());
            executors.push_back(loops_.back()->get_executor());
        }
        common::set_event_loops(*loops_.front(), std::move(executors));
    }
    // Drops what is still queued on the loops. No loop runs while any is torn down, and every
    // loop's services are shut down (destroying what waits there, which may hold sockets and
    // timers of other loops) before any loop's services are destroyed. The workers' loops go
    // first, so the sessions' tasks end while the engine's own loop is whole.
    ~Scheduler() {
        stop();
        for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) (*it)->shutdown();
        for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) (*it)->destroy();
    }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    asio::io_context& io() { return *loops_.front(); }

    // Drives `task` to completion on the first loop: on the calling thread alone before the
    // workers start, on the first worker once they run (the caller then only waits for the result).
    template <class T>
    T block_on(Task<T> task) {
        std::optional<T> out;
        std::exception_ptr err;
        auto done = std::make_shared<Completion>();
        asio::co_spawn(asio::make_strand(io()), std::move(task),
                       [&out, &err, done](std::exception_ptr e, T v) {
                           err = e;
                           out.emplace(std::move(v));
                           done->set();
                       });
        drive(*done);
        if (err) std::rethrow_exception(err);
        return std::move(*out);
    }
    void block_on(Task<void> task) {
        std::exception_ptr err;
        auto done = std::make_shared<Completion>();
        asio::co_spawn(asio::make_strand(io()), std::move(task),
                       [&err, done](std::exception_ptr e) {
                           err = e;
                           done->set();
                       });
        drive(*done);
        if (err) std::rethrow_exception(err);
    }

    // One thread per loop; none with the single-threaded kind, whose loop the caller drives.
    Result<void> start_workers() {
        for (std::size_t i = 0; i < workers_; ++i) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            if (stack_ > 0)
                pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_, PTHREAD_STACK_MIN));
            pthread_t t;
            int rc = pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                    static_cast<Loop*>(p)->run();
                    return nullptr;
                },
                loops_[i].get());
            pthread_attr_destroy(&attr);
            if (rc != 0) return fail(IoError::from_errno(rc));
            threads_.push_back(t);
        }
        return {};
    }

    // Stops every loop; what is still queued on them stays until the scheduler goes.
    void stop() {
        work_.clear();
        for (auto& l : loops_) l->stop();
        for (auto t : threads_) pthread_join(t, nullptr);
        threads_.clear();
    }

private:
    // Set by the completion handler of a block_on task, on whichever thread ran it. Shared with the
    // handler so that the waiter may return and go while the handler still holds it.
    struct Completion {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        void set() {
            std::lock_guard lk(mu);
            done = true;
            cv.notify_all();
        }
        bool is_set() {
            std::lock_guard lk(mu);
            return done;
        }
    };

    // No polling: an idle engine sleeps in the event loop (or here) until a socket, one of its
    // timers or the shutdown signal wakes it.
    void drive(Completion& done) {
        if (threads_.empty()) {
            // The completion handler runs on this very thread, so each handler run is a chance to
            // find the task done.
            while (!done.is_set()) {
                if (io().stopped()) io().restart();
                io().run_one();
            }
            return;
        }
        std::unique_lock lk(done.mu);
        done.cv.wait(lk, [&] { return done.done; });
    }

    std::size_t workers_ = 0;
    std::size_t stack_ = 0;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<pthread_t> threads_;
};

app::Runner run_all_runners(app::Runners runners) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<app::Runner>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(runners.size());
    for (auto& r : runners)
        ops.push_back(asio::co_spawn(asio::make_strand(ex), std::move(r), asio::deferred));
    if (ops.empty()) co_return;
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Keeps one side of a race undecided until the race is settled elsewhere.
Task<void> wait_forever() {
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

app::Runner shutdown_wait(std::shared_ptr<ShutdownQueue> rx) {
    // Completing closes the channel, so later signals are refused rather than left waiting.
    struct Closer {
        std::shared_ptr<ShutdownQueue> q;
        ~Closer() { q->close(); }
    } closer{rx};
    // Taking the signal closes the channel in the same step: a second stop waiting for room (a
    // shutdown() from another thread) learns it was not the one that stopped the engine.
    rx->close_on_next_take();
    co_await rx->recv();
}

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

// What the configuration's reader passed over or could not use, each with the file it is in; after
// the log output is set up, so that a start logs them too.
void log_config_warnings(const config::InternalConfig& cfg, std::string_view source) {
    for (const auto& w : cfg.warnings) VLOG_WARN("vintrel::config", "{}: {}", source, w);
}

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
    std::optional<log::PreparedLogger> logger;
    app::RouteRules rules;
    std::vector<SocketAddr> dns_servers;
    app::DnsHosts dns_hosts;
    app::BuiltOutbounds outbounds;
};

// The building steps that read files (the log file, GeoIP databases, certificates), in the order
// of the steps they serve. They start no task and touch nothing the engine serves with, so they
// run on a thread of their own, away from the event loop. The first failure is the reload's,
// named after its step where its own text does not say it.
Result<ReloadBuild> build_off_loop(const config::InternalConfig& cfg,
                                   const app::SharedDnsClient& dns) {
    ReloadBuild b;
    auto logger = log::prepare_logger(log_settings_of(cfg));
    if (!logger) return fail_other("log output: " + logger.error().to_string());
    b.logger.emplace(std::move(*logger));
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

// Re-reads the configuration file and replaces the log settings, the rules, the DNS servers and
// hosts and every outbound handler. Everything is built first; only once all of it has built is it
// put in force, in this order and each under its own write lock, so a reload that fails changes
// nothing. Sessions already running keep the handlers they hold; the dispatcher looks handlers up
// per session, so new ones get the new. Sessions hold these read locks for work in memory only,
// never across a wait for the network, so a write lock here does not wait behind steady traffic:
// a route choice or a look-up in flight finishes with the rules and servers it copied when it
// began.
Task<std::expected<void, EngineError>> reload_runtime(std::shared_ptr<RuntimeEntry> entry) {
    if (!entry->config_path)
        co_return std::unexpected(EngineError{EngineError::Kind::NoConfigFile, {}});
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

    log::apply_logger(std::move(*b.logger));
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

// Serves requests on the reload channel. Nothing in this engine sends on it; the control API
// reloads through reload_runtime directly.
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

Task<bool> api_reload(std::shared_ptr<RuntimeEntry> entry) {
    auto r = co_await reload_runtime(std::move(entry));
    // The answer only says 202; the reason goes to the log so that a failure is never silent.
    if (!r) VLOG_WARN(kTarget, "reload failed: {}", r.error().to_string());
    co_return r.has_value();
}

Task<bool> api_send_shutdown(std::shared_ptr<RuntimeEntry> entry) {
    co_return co_await entry->send_shutdown();
}

// What the control API reaches of the entry; each route holds its own reference to it.
std::shared_ptr<const app::api::ApiRuntime> api_runtime_of(
    const std::shared_ptr<RuntimeEntry>& entry) {
    return std::make_shared<const app::api::ApiRuntime>(app::api::ApiRuntime{
        entry->stat_manager,
        [entry] { return api_reload(entry); },
        [entry] { return api_send_shutdown(entry); },
    });
}

std::expected<void, EngineError> run_instance(std::uint16_t rt_id, LaunchOptions opts) {
    // 1. Channels.
    auto reload_q = std::make_shared<ReloadQueue>(1);
    auto shutdown_q = std::make_shared<ShutdownQueue>(1);

    // 2. Configuration.
    std::optional<std::string> config_path;
    std::shared_ptr<const config::InternalConfig> cfg;
    if (auto* f = std::get_if<ConfigFile>(&opts.config)) {
        config_path = f->path;
        auto c = config::config_from_file(f->path);
        if (!c) return std::unexpected(failure(c.error().to_string()));
        cfg = std::make_shared<const config::InternalConfig>(std::move(*c));
    } else if (auto* t = std::get_if<ConfigText>(&opts.config)) {
        auto c = config::config_from_string(t->text);
        if (!c) return std::unexpected(failure(c.error().to_string()));
        cfg = std::make_shared<const config::InternalConfig>(std::move(*c));
    } else {
        cfg = std::get<PrebuiltConfig>(opts.config).config;
        if (!cfg) return std::unexpected(failure("empty prebuilt config"));
    }
    opts.config = ConfigText{};  // release the path or text

    // 3. Log output. A cat inbound relays standard output, so console lines go to standard error.
    if (std::ranges::any_of(cfg->inbounds, [](const auto& ib) { return ib.protocol == "cat"; }))
        log::set_console_to_stderr(true);
    if (auto r = log::install_logger(log_settings_of(*cfg)); !r)
        return std::unexpected(failure("log output: " + r.error().to_string()));
    log_config_warnings(*cfg, config_path ? std::string_view(*config_path) : "config text");
    raise_open_file_limit();

    // 4-5. Scheduler; everything below is built inside it.
    Scheduler sched(opts.runtime);

    // 6. DNS client.
    auto dns = app::new_dns_client(cfg->dns);
    if (!dns) return std::unexpected(failure(dns.error().to_string()));
    // 7. Outbounds.
    auto outbounds = app::new_outbound_manager(cfg->outbounds, *dns, app::outbound_protocols(),
                                               sched.io().get_executor());
    if (!outbounds) return std::unexpected(failure(outbounds.error().to_string()));
    // An engine without one would take connections only to reset every one of them.
    if ((*outbounds)->inner.handlers().empty())
        return std::unexpected(failure(app::no_outbound_error().message));
    // 8. Router.
    auto router = app::new_rule_router(cfg->router, *dns);
    // 9. Statistics.
    auto stats = app::new_stat_manager();
    app::Runners inner;
    inner.push_back(app::stat_report_loop(stats));
    // 10-11. Dispatcher, handed back to the DNS client.
    auto dispatcher = app::new_dispatcher(*outbounds, router, *dns, stats);
    sched.block_on(app::attach_dns_dispatcher(*dns, dispatcher));
    // 12-15. NAT and inbounds.
    auto nat = app::new_nat_manager(dispatcher);
    auto inbounds = app::new_inbound_manager(cfg->inbounds, dispatcher, nat);
    if (!inbounds) return std::unexpected(failure(inbounds.error().to_string()));
    auto listeners = app::network_runners(**inbounds);
    if (!listeners) return std::unexpected(failure(listeners.error().to_string()));
    auto cat = app::cat_runner(**inbounds);
    // Nothing would ever bring a session in: end now with the reason rather than idle in silence.
    if (listeners->empty() && !cat)
        return std::unexpected(
            failure("no inbound in the configuration listens or reads standard input"));
    // With no cat inbound the listeners are the only way traffic gets in: once every one of them
    // has ended (the port taken, say), the instance ends too instead of idling with nothing to
    // serve, so its caller learns that the proxy is not there. A listener that ends while others
    // still run changes nothing.
    app::Runners watched;
    if (cat) {
        inner.push_back(std::move(*cat));
        for (auto& r : *listeners) inner.push_back(std::move(r));
    } else {
        watched = std::move(*listeners);
    }

    // 16. The control record.
    auto entry = std::make_shared<RuntimeEntry>(
        RuntimeEntry{reload_q, shutdown_q, router, *dns, *outbounds, stats, config_path});

    // 17. Control API address.
    if (const auto& api = option::api_listen(); !api.empty()) {
        auto addr = SocketAddr::parse(api);
        if (!addr)
            return std::unexpected(
                failure("parse SocketAddr failed: invalid socket address syntax"));
        auto runner = app::api::api_serve(api_runtime_of(entry), *addr, sched.io().get_executor());
        if (!runner) return std::unexpected(failure(runner.error().to_string()));
        inner.push_back(std::move(*runner));
    }

    // 18-19. Register.
    {
        std::lock_guard lk(runtime_registry_mutex());
        runtime_registry()[rt_id] = entry;
    }
    VLOG_TRACE(kTarget, "added runtime {}", rt_id);

    // 20. Run until the first outer runner ends (in practice the shutdown wait).
    if (auto r = sched.start_workers(); !r) {
        std::lock_guard lk(runtime_registry_mutex());
        if (auto it = runtime_registry().find(rt_id);
            it != runtime_registry().end() && it->second == entry)
            runtime_registry().erase(it);
        return std::unexpected(EngineError{EngineError::Kind::Io, r.error().to_string()});
    }
    bool listeners_ended = false;
    sched.block_on([](std::shared_ptr<ReloadQueue> rq, std::shared_ptr<RuntimeEntry> e,
                      app::Runners runners, app::Runners watched, std::shared_ptr<ShutdownQueue> sq,
                      bool& ended) -> Task<void> {
        // Ends only when there were listeners to watch and all of them have ended.
        auto listeners = [](app::Runners rs) -> app::Runner {
            const bool watch = !rs.empty();
            co_await run_all_runners(std::move(rs));
            if (watch) co_return;
            co_await wait_forever();
        };
        // A reload may replace the manager's inner record, never the shared record itself.
        const auto outbound_manager = e->outbound_manager;
        auto won = co_await (reload_loop(std::move(rq), std::move(e)) ||
                             run_all_runners(std::move(runners)) || listeners(std::move(watched)) ||
                             shutdown_wait(std::move(sq)));
        ended = won.index() == 2;
        // The outbounds' own tasks (health checks) stop with the engine.
        {
            auto guard = co_await outbound_manager->mutex.lock();
            outbound_manager->inner.abort_tasks();
        }
    }(reload_q, entry, std::move(inner), std::move(watched), shutdown_q, listeners_ended));

    // 21. Inbounds go first, so no new session starts while the rest is torn down.
    inbounds->reset();

    // 22. Unregister, but never an entry that a newer start put under the same id.
    {
        std::lock_guard lk(runtime_registry_mutex());
        if (auto it = runtime_registry().find(rt_id);
            it != runtime_registry().end() && it->second == entry)
            runtime_registry().erase(it);
    }

    // 23. Drop whatever still runs on the scheduler (sessions being relayed, spawned tasks).
    sched.stop();
    VLOG_TRACE(kTarget, "removed runtime {}", rt_id);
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
    std::lock_guard lk(runtime_registry_mutex());
    auto it = runtime_registry().find(runtime_id);
    if (it == runtime_registry().end()) return false;
    return it->second->send_shutdown_blocking();
}

}  // namespace vintrel
