// The command bridge between a window's page and the shell. Answers only the app's own top-level
// page on the app's scheme: the bridge script goes into the top frame only, every message must
// carry the per-launch secret that lives inside that script, and the view must show an app page.
#pragma once

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmorastride::shell {

class GtkShell;
class ShellWindow;

class PageBridge {
public:
    explicit PageBridge(GtkShell& shell);

    // Gives a window's view its bridge script and message channel. Main thread.
    void attach(ShellWindow& window, WebKitUserContentManager* manager);
    void detach(WebKitUserContentManager* manager);

    // Sends an event to the window's page listeners. Main thread.
    void emit(ShellWindow& window, std::string_view event, std::string payload_json);

private:
    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                  gpointer self);
    void handle(const std::string& label, const std::string& text);
    void answer(const std::string& label, std::int64_t id,
                std::expected<nlohmann::json, std::string> answer);
    void deliver(ShellWindow& window, const nlohmann::json& message);
    void store_cookies(const nlohmann::json& jar);
    std::string script_source();
    void install_scripts(WebKitUserContentManager* manager);

    GtkShell& shell_;
    std::string secret_;
    nlohmann::json cookies_ = nlohmann::json::object();          // main thread only
    std::map<WebKitUserContentManager*, std::string> managers_;  // manager -> window label
};

}  // namespace velmorastride::shell
