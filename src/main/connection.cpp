#include "main/connection.h"

#include <chrono>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/logger.h"

namespace velmorastride {

namespace {

constexpr auto SHUTDOWN_RETRY = std::chrono::milliseconds(20);
// How long the tray's quit waits for the engine to end before it switches the proxy off anyway.
constexpr auto QUIT_WAIT = std::chrono::seconds(10);

// Runs a thread or task body; whatever escapes ends only that body, and is logged.
template <class F>
void contained(std::string_view what, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        VLOG_ERROR("velmorastride", "[{}] ended: {}", what, e.what());
    }
}

// Runs `done` when the scope ends, however it ends.
template <class F>
struct ScopeExit {
    F done;
    ~ScopeExit() { done(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

void update_state(ConnectionState state, Window& window) {
    window.emit("state-update", fmt::format("\"{}\"", state_name(state)));
    auto proxy = window.app().registry().get<VintrelProxy>();
    std::lock_guard lock(proxy->mutex);
    window.app().set_tray_icon(shows_connected_icon(state) ? proxy->icon_a : proxy->icon_b);
}

ConnectionControl::ConnectionControl(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.spawn_thread) deps_.spawn_thread = spawn_detached_thread;
}

bool ConnectionControl::spawn_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        VLOG_WARN("velmorastride", "starting a thread failed: {}", e.what());
        return false;
    }
}

void ConnectionControl::start_vpn(const WindowPtr& window,
                                  const std::shared_ptr<VintrelProxy>& state) {
    VLOG_INFO("velmorastride", "start vintrel now");
    std::lock_guard shown(shown_mutex_);
    const ConnectionState now = state->read();
    if (now == ConnectionState::Connecting || now == ConnectionState::Connected) {
        update_state(now, *window);
        return;
    }
    state->set(ConnectionState::Connecting);
    update_state(ConnectionState::Connecting, *window);

    std::string path = deps_.config_path().string();
    Generation gen;
    {
        std::lock_guard lock(engine_mutex_);
        gen = ++accepted_;
        alive_.insert(gen);
    }
    window->app().spawn_task([self = shared_from_this(), path = std::move(path), state, window,
                              gen] { self->connect_task(path, state, window, gen); });
}

void ConnectionControl::stop_vpn(const WindowPtr& window,
                                 const std::shared_ptr<VintrelProxy>& state) {
    VLOG_INFO("velmorastride", "stop vintrel now");
    std::lock_guard shown(shown_mutex_);
    const ConnectionState now = state->read();
    if (now != ConnectionState::Connecting && now != ConnectionState::Connected) {
        update_state(now, *window);
        return;
    }
    state->set(ConnectionState::Disconnecting);
    update_state(ConnectionState::Disconnecting, *window);
    Generation target;
    {
        std::lock_guard lock(engine_mutex_);
        cancelled_ = target = accepted_;
    }
    engine_changed_.notify_all();
    window->app().spawn_task([self = shared_from_this(), state, window, target] {
        self->disconnect_task(state, window, target);
    });
}

void ConnectionControl::get_state(const WindowPtr& window,
                                  const std::shared_ptr<VintrelProxy>& state) {
    std::lock_guard shown(shown_mutex_);
    update_state(state->read(), *window);
}

void ConnectionControl::quit() {
    std::unique_lock lock(engine_mutex_);
    // From here on no engine thread switches the proxy on (the switch-on happens under this lock,
    // after a look at cancelled_), so the switch-off below is the last word.
    const Generation target = cancelled_ = accepted_;
    engine_changed_.notify_all();
    // An engine on its way into start would switch the proxy on after a switch-off made now, and
    // one that has not registered yet would miss a single shutdown: wait for every engine thread,
    // knocking until each has ended, a bounded time.
    stop_engines(target, lock, std::chrono::steady_clock::now() + QUIT_WAIT);
    lock.unlock();
    // Only a setting of this process's own: a copy that never connected (or whose switch-on found
    // another copy's setting in place) must not pull the proxy from under a copy that serves.
    deps_.system_proxy->disable_own_system_proxy();
}

bool ConnectionControl::engine_thread_alive() {
    std::lock_guard lock(engine_mutex_);
    return !alive_.empty();
}

void ConnectionControl::connect_task(std::string path, std::shared_ptr<VintrelProxy> state,
                                     WindowPtr window, Generation gen) {
    // The engine thread holds back an error report until "Connected" is out, so that the page's
    // last word is the true one.
    ScopeExit announce{[this, gen] {
        {
            std::lock_guard lock(engine_mutex_);
            announced_ = std::max(announced_, gen);
        }
        engine_changed_.notify_all();
    }};
    contained("connect task", [&] {
        vintrel::LaunchOptions options{vintrel::ConfigFile{std::move(path)},
                                       vintrel::CurrentThread{}};
        auto body = [self = shared_from_this(), gen, options = std::move(options),
                     window]() mutable {
            contained("engine thread",
                      [&] { self->engine_thread(gen, std::move(options), window); });
        };
        if (!deps_.spawn_thread(std::move(body))) {
            {
                std::lock_guard lock(engine_mutex_);
                alive_.erase(gen);
            }
            engine_changed_.notify_all();
            return;
        }
        VLOG_INFO("velmorastride", "sub process success");
        std::lock_guard shown(shown_mutex_);
        state->set(ConnectionState::Connected);
        update_state(ConnectionState::Connected, *window);
    });
}

void ConnectionControl::disconnect_task(std::shared_ptr<VintrelProxy> state, WindowPtr window,
                                        Generation target) {
    contained("disconnect task", [&] {
        auto body = [self = shared_from_this(), target] {
            contained("engine stop thread", [&] { self->engine_stop_thread(target); });
        };
        if (!deps_.spawn_thread(std::move(body))) return;
        std::lock_guard shown(shown_mutex_);
        state->set(ConnectionState::Disconnected);
        update_state(ConnectionState::Disconnected, *window);
    });
}

void ConnectionControl::engine_thread(Generation gen, vintrel::LaunchOptions options,
                                      WindowPtr window) {
    ScopeExit ended{[this, gen] {
        {
            std::lock_guard lock(engine_mutex_);
            if (running_ == gen) running_ = 0;
            alive_.erase(gen);
        }
        engine_changed_.notify_all();
    }};
    std::unique_lock lock(engine_mutex_);
    // The previous engine must have let go of the runtime id and the local port first.
    engine_changed_.wait(lock, [&] { return running_ == 0 || cancelled_ >= gen; });
    if (cancelled_ >= gen) return;  // stopped before its turn came: never started
    running_ = switched_on_ = gen;
    // Under the lock: a stop or quit that cancels this engine either comes after this switch-on
    // (and switches off after it) or before it (and the proxy is never switched on).
    deps_.system_proxy->enable_system_proxy();
    lock.unlock();

    auto result = deps_.engine->start(ENGINE_RUNTIME_ID, std::move(options));

    lock.lock();
    if (cancelled_ < gen)
        report_unexpected_end(gen, result ? std::string() : result.error(), window, lock);
}

void ConnectionControl::report_unexpected_end(Generation gen, const std::string& why,
                                              const WindowPtr& window,
                                              std::unique_lock<std::mutex>& lock) {
    // Nobody asked for this stop (port taken, bad configuration...): the system proxy must not
    // stay pointed at a dead port, and the page must not show "Connected" for ever. running_ still
    // names this engine, so no newer engine can switch the proxy on before this switch-off. A
    // setting this process found already in place is another copy's, whose engine may well serve
    // (it may be the one holding the port): that one stays.
    lock.unlock();
    deps_.system_proxy->disable_own_system_proxy();
    if (why.empty())
        VLOG_WARN("velmorastride", "the engine stopped by itself");
    else
        VLOG_ERROR("velmorastride", "the engine stopped: {}", why);
    lock.lock();
    engine_changed_.wait(lock, [&] { return announced_ >= gen || cancelled_ >= gen; });
    if (cancelled_ >= gen) return;  // a stop came in meanwhile and reports for itself
    lock.unlock();
    auto main = window->app().get_window("main");
    if (!main) throw ShellError("no window main");
    auto state = window->app().registry().get<VintrelProxy>();
    // Looked at again with the shown state held, so that no click comes between the look and
    // the report.
    std::lock_guard shown(shown_mutex_);
    lock.lock();
    if (cancelled_ >= gen) return;
    lock.unlock();
    // The page says why the button did nothing; the state follows.
    main->emit("engine-error", nlohmann::json(why).dump());
    state->set(ConnectionState::Disconnected);
    update_state(ConnectionState::Disconnected, *main);
}

void ConnectionControl::engine_stop_thread(Generation target) {
    std::unique_lock lock(engine_mutex_);
    // A start that came after this stop may already have its engine and its switch-on (the
    // engines this stop cancels may never have started): switching off now would leave that
    // engine running behind a direct connection. Under the lock, so that no switch-on can slip in
    // between the look and the switch-off.
    if (switched_on_ <= target) deps_.system_proxy->disable_own_system_proxy();
    stop_engines(target, lock, std::chrono::steady_clock::time_point::max());
    VLOG_INFO("velmorastride", "vintrel stopped");
}

bool ConnectionControl::stop_engines(Generation target, std::unique_lock<std::mutex>& lock,
                                     std::chrono::steady_clock::time_point deadline) {
    Generation signalled = 0;
    // An engine still on its way into start has not registered yet: keep knocking until every
    // engine up to the target has ended.
    while (!alive_.empty() && *alive_.begin() <= target) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (running_ != 0 && running_ <= target && signalled != running_) {
            if (deps_.engine->shutdown(ENGINE_RUNTIME_ID)) signalled = running_;
        }
        engine_changed_.wait_for(lock, SHUTDOWN_RETRY);
    }
    return true;
}

}  // namespace velmorastride
