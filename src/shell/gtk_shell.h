// The platform layer on GTK 3 and WebKitGTK: windows by label, each with one web view on the
// app's own scheme, the tray, the command bridge, events to a page, the registry of shared state
// and the asynchronous task runtime.
#pragma once

#include "main/app_handle.h"
#include "main/assets.h"
#include "main/commands.h"
#include "main/task_runtime.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmorastride::shell {

struct WindowConfig {
    std::string label;
    std::string page;  // path on the app's scheme, "index.html"
    std::string title;
    int width = 450;
    int height = 600;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
};

class GtkShell;
class PageBridge;
class HttpBridge;
class Tray;

// Runs fn on the GTK main thread and waits for it; runs it at once when already there. The main
// thread never waits for another thread, so this cannot deadlock.
void run_on_main(const std::function<void()>& fn);
// Queues fn for the main loop without waiting (keeps the order of calls).
void post_to_main(std::function<void()> fn);
bool on_main_thread();

class ShellWindow : public Window {
public:
    ShellWindow(GtkShell& shell, const WindowConfig& config, WebKitWebContext* context,
                PageBridge& bridge);
    ~ShellWindow() override;

    const std::string& label() const override { return label_; }
    void emit(std::string_view event, std::string payload_json) override;
    void show() override;
    void hide() override;
    void set_focus() override;
    void close() override;
    AppHandle& app() override;

    // Shows a window that waits for its page's first paint (see the constructor); once only.
    void show_painted();

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    bool closed() const { return closed_.load(); }

private:
    void require_open(const char* what) const;

    GtkShell& shell_;
    std::string label_;
    GtkWindow* window_ = nullptr;  // main thread only
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::atomic<bool> closed_{false};
    // A window visible at start is shown once its page has painted; until then a close from
    // another thread waits for that (a bounded time), so that it never flashes an empty frame.
    bool shows_when_painted_ = false;
    std::mutex shown_mutex_;
    std::condition_variable shown_changed_;
    bool shown_ = false;
};

// One running copy per user: claims the application id on the user's session bus. The
// application when this process is the first copy (also when there is no session bus to ask:
// then every copy runs on its own, as without this); null when another copy holds the id and has
// been asked to present its main window, so that this process has nothing left to do.
// Call after gtk_init.
GtkApplication* claim_single_instance(const std::string& app_id, bool* another_copy);

struct ShellConfig {
    std::string app_id;     // the tray's id
    std::string tray_icon;  // path of the first tray image
    std::vector<std::pair<std::string, std::string>>
        tray_items;  // id and label; an empty id is a separator
    std::vector<WindowConfig> windows;
    // From claim_single_instance; the windows belong to it, and a second launch activates it.
    GtkApplication* application = nullptr;
};

class GtkShell : public AppHandle {
public:
    struct Callbacks {
        // Any window's close request; answer true to refuse it.
        std::function<bool(GtkShell&, ShellWindow&)> on_close_request;
        std::function<void(GtkShell&, std::string_view item)> on_tray_event;
        std::function<void(GtkShell&)> setup;
        // Another launch of the program while this copy runs.
        std::function<void(GtkShell&)> on_launched_again;
    };

    GtkShell(ShellConfig config, Callbacks callbacks);
    ~GtkShell() override;

    // Builds the windows and the tray, runs setup, then the main loop until quit.
    int run();

    WindowPtr get_window(std::string_view label) override;
    void set_tray_icon(const TrayIcon& icon) override;
    void spawn_task(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
    StateRegistry& registry() override { return registry_; }

    // For the tray and the test control socket.
    void tray_event(std::string_view item);
    // True when the close was refused.
    bool close_request(ShellWindow& window);
    void launched_again();
    std::shared_ptr<ShellWindow> shell_window(std::string_view label);
    std::vector<std::shared_ptr<ShellWindow>> windows();
    const std::string& tray_icon() const;
    void forget_window(const std::string& label);
    // Window operations in order ("show:main", "close:splashscreen"), for the test control socket.
    void journal(std::string entry);
    std::vector<std::string> journal_entries();

    const AssetTable& assets() const { return assets_; }
    PageBridge& bridge() { return *bridge_; }
    HttpBridge& http() { return *http_; }

private:
    ShellConfig config_;
    Callbacks callbacks_;
    AssetTable assets_;
    StateRegistry registry_;
    TaskRuntime runtime_{"shell", 1};
    std::unique_ptr<HttpBridge> http_;
    std::unique_ptr<PageBridge> bridge_;
    std::unique_ptr<Tray> tray_;
    WebKitWebContext* context_ = nullptr;
    std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
    std::mutex journal_mutex_;
    std::vector<std::string> journal_;
};

}  // namespace velmorastride::shell
