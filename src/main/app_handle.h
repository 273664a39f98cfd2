// What the application logic needs from the desktop shell: windows by label, the tray icon, the
// registry of shared state and the asynchronous task runtime. The GTK shell implements it; unit
// tests implement it with fakes.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace velmorastride {

// A failed window or tray operation. Thrown, because it is a programming error: on the main thread
// it ends the process, inside a task it ends only that task.
struct ShellError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One tray image. Both icon slots of the shared state hold one of these.
struct TrayIcon {
    std::string name;  // where the shell can find the image (a file path for the GTK shell)
    bool operator==(const TrayIcon&) const = default;
};

class AppHandle;

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Sends an event with a JSON payload to this window's page listeners.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    // Closes the window directly; no close request is raised.
    virtual void close() = 0;
    virtual AppHandle& app() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Shared values by type, filled at start-up and handed to commands.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_[typeid(T)] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(typeid(T));
        if (it == values_.end())
            throw ShellError(std::string("state not managed: ") + typeid(T).name());
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> values_;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Null when no window has the label (for example the splash after it was closed).
    virtual WindowPtr get_window(std::string_view label) = 0;
    virtual void set_tray_icon(const TrayIcon& icon) = 0;
    // Runs a task on the shell's asynchronous runtime; never awaited by the caller.
    virtual void spawn_task(std::function<void()> task) = 0;
    virtual StateRegistry& registry() = 0;
};

}  // namespace velmorastride
