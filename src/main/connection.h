// Connection control: the back end of the page's connect button. Owns the connection state,
// reports it to the page ("state-update") and the tray, and starts and stops the embedded engine
// on native threads of their own without ever waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib.h"
#include "main/app_handle.h"
#include "main/connection_state.h"
#include "system_proxy/system_proxy.h"

namespace velmorastride {

using vintrel::ENGINE_RUNTIME_ID;

// The embedded engine as the application drives it; tests put a fake in its place.
class Engine {
public:
    virtual ~Engine() = default;
    // Runs one engine on the calling thread until it stops; the error's text when it failed.
    virtual std::expected<void, std::string> start(std::uint16_t runtime_id,
                                                   vintrel::LaunchOptions options) = 0;
    // Signals the engine registered under the id; false when none is registered.
    virtual bool shutdown(std::uint16_t runtime_id) = 0;
};

// vintrel::start and vintrel::shutdown.
std::shared_ptr<Engine> embedded_engine();

// The application's one shared state value, registered in the shell's registry at start-up.
struct VintrelProxy {
    std::mutex mutex;  // guards every field below
    TrayIcon icon_a;   // shown while Connecting or Connected
    TrayIcon icon_b;   // shown while Disconnecting or Disconnected
    ConnectionState state = ConnectionState::Disconnected;

    ConnectionState read() {
        std::lock_guard lock(mutex);
        return state;
    }
    void set(ConnectionState s) {
        std::lock_guard lock(mutex);
        state = s;
    }
};

// An engine that ends unasked (its port taken, its configuration unreadable) is reported to the
// page of the window "main" with the event "engine-error", whose payload is the engine's reason as
// a JSON string (empty when it gave none), before the state "Disconnected".

// Emits "state-update" through the window, then sets the tray icon of the state's group under the
// VintrelProxy mutex (the lock is not held while the event goes out).
void update_state(ConnectionState state, Window& window);

class ConnectionControl : public std::enable_shared_from_this<ConnectionControl> {
public:
    struct Deps {
        std::shared_ptr<Engine> engine;
        std::shared_ptr<system_proxy::SystemProxy> system_proxy;
        // Starts a native thread that is never joined; false when it could not be created.
        std::function<bool(std::function<void()>)> spawn_thread;
        // Where set_config writes and the engine reads.
        std::function<std::filesystem::path()> config_path;
    };

    explicit ConnectionControl(Deps deps);

    // The three commands; each answers null at once and reports only through "state-update".
    void start_vpn(const WindowPtr& window, const std::shared_ptr<VintrelProxy>& state);
    void stop_vpn(const WindowPtr& window, const std::shared_ptr<VintrelProxy>& state);
    void get_state(const WindowPtr& window, const std::shared_ptr<VintrelProxy>& state);

    // The tray's quit, before the process ends: every engine signalled and waited for (a bounded
    // time), then the proxy switched off, last, where this process's own switch-on is in force.
    void quit();

    // True while an engine thread exists (waiting for its turn, inside start, or winding down).
    bool engine_thread_alive();

    static bool spawn_detached_thread(std::function<void()> body);

private:
    using Generation = std::uint64_t;

    void connect_task(std::string path, std::shared_ptr<VintrelProxy> state, WindowPtr window,
                      Generation gen);
    void disconnect_task(std::shared_ptr<VintrelProxy> state, WindowPtr window, Generation target);
    void engine_thread(Generation gen, vintrel::LaunchOptions options, WindowPtr window);
    void engine_stop_thread(Generation target);
    // Signals engines until every one up to the target has ended; false when the deadline came
    // first. Called with engine_mutex_ held (the lock is released while waiting).
    bool stop_engines(Generation target, std::unique_lock<std::mutex>& lock,
                      std::chrono::steady_clock::time_point deadline);
    void report_unexpected_end(Generation gen, const std::string& why, const WindowPtr& window,
                               std::unique_lock<std::mutex>& lock);

    Deps deps_;

    // A change of the state and its "state-update" go out together, so the page's last word is
    // the state as it is: a click that reads the state and answers with it cannot have its answer
    // overtake a task's change. Taken before engine_mutex_, never while holding it.
    std::mutex shown_mutex_;

    // Serialises engines: one accepted start is one generation; an accepted stop cancels every
    // generation so far. Only one engine runs at a time, a newer one waiting for the older to end,
    // so the single runtime id never names an engine that a stop did not mean.
    std::mutex engine_mutex_;
    std::condition_variable engine_changed_;
    Generation accepted_ = 0;     // last generation handed to a connect task
    Generation cancelled_ = 0;    // every generation up to this one is to stop (or never start)
    Generation announced_ = 0;    // connect tasks up to this one have reported "Connected"
    Generation running_ = 0;      // the generation inside start, 0 when none
    Generation switched_on_ = 0;  // the generation that last switched the system proxy on
    std::set<Generation> alive_;  // accepted generations whose engine thread has not ended
};

}  // namespace velmorastride
