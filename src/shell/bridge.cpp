/*
 * Carries messages between a page and the shell. A message posted by the injected script arrives
 * in on_script_message, is matched to a window label by its manager, and handle checks page,
 * secret and kind before it starts a command, an HTTP request or a cookie update. Replies take the
 * page's call id back through answer to deliver, which calls the script's function in the view;
 * events share that last step. Cookies, managers and deliveries belong to the main thread, so
 * command and HTTP results are posted there first.
 */
#include "shell/bridge.h"

#include "app/logger.h"
#include "main/assets.h"
#include "main/commands.h"
#include "shell/bridge_script.h"
#include "shell/gtk_shell.h"
#include "shell/http_bridge.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velmorastride::shell {

namespace {

constexpr std::size_t MAX_COOKIE_JAR = 16 * 1024;

std::string random_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no randomness for the bridge secret");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7". The 32 bytes give 64 characters, none of
        // which needs escaping inside the script's string literal.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length instead of returning at the first one, so the
    // time taken does not tell how many leading characters matched.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// True for a page of the app itself, never for a remote page that ended up in the view.
bool app_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    // The slash is part of the comparison: without it, a longer origin that merely begins with the
    // same text would match too.
    return uri && std::string_view(uri).starts_with(std::string(APP_ORIGIN) + "/");
}

std::string replace_once(std::string text, std::string_view placeholder, std::string_view value) {
    // Only the first match is replaced and the inserted text is not searched again, so a cookie
    // value that contains "@COOKIES@" stays as it is.
    const auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

// Page texts may hold lone surrogates; they must not stop a dump.
std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

PageBridge::PageBridge(GtkShell& shell) : shell_(shell), secret_(random_secret()) {}

std::string PageBridge::script_source() {
    // The jar is re-serialised by us: only string names and values, JSON-escaped, go in.
    return replace_once(replace_once(BRIDGE_SCRIPT, "@SECRET@", secret_), "@COOKIES@",
                        dump(cookies_));
}

void PageBridge::install_scripts(WebKitUserContentManager* manager) {
    // A manager keeps every script added to it. Left in place, the older copy would run first with
    // an outdated jar, and the newer one would fail when it redefines the fixed
    // window.__VINTREL__.
    webkit_user_content_manager_remove_all_scripts(manager);
    WebKitUserScript* script =
        webkit_user_script_new(script_source().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void PageBridge::attach(ShellWindow& window, WebKitUserContentManager* manager) {
    managers_[manager] = window.label();
    install_scripts(manager);
    // Connected before the name is registered, so no message can arrive while nothing listens.
    g_signal_connect(manager, "script-message-received::vintrel",
                     G_CALLBACK(&PageBridge::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(manager, "vintrel");
}

void PageBridge::detach(WebKitUserContentManager* manager) {
    g_signal_handlers_disconnect_by_data(manager, this);
    // The map holds bare pointers and store_cookies walks all of them, so a manager has to be
    // detached before it is destroyed.
    managers_.erase(manager);
}

void PageBridge::on_script_message(WebKitUserContentManager* manager,
                                   WebKitJavascriptResult* result, gpointer self) {
    auto& bridge = *static_cast<PageBridge*>(self);
    const auto it = bridge.managers_.find(manager);
    if (it == bridge.managers_.end()) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string label = it->second;
    const std::string message = text ? text : "";
    g_free(text);
    // A failure of a window or an event on the main thread is a programming error: it ends the process.
    try {
        bridge.handle(label, message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmorastride: command failed on the main thread: %s\n", e.what());
        std::abort();
    }
}

void PageBridge::handle(const std::string& label, const std::string& text) {
    auto window = shell_.shell_window(label);
    if (!window || window->closed() || !app_page(window->view())) return;
    // With exceptions off, bad text gives a discarded value, which is not an object either, so the
    // next check covers both cases.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const auto secret = message.find("secret");
    if (secret == message.end() || !secret->is_string() ||
        !same_secret(secret->get_ref<const std::string&>(), secret_))
        return;  // not our page's script: no answer at all
    const auto kind = message.value("kind", std::string());
    const auto id_it = message.find("id");
    // An id that is missing or not an integer becomes 0; the page counts from 1, so a reply to 0
    // matches none of its pending calls.
    const std::int64_t id =
        (id_it != message.end() && id_it->is_number_integer()) ? id_it->get<std::int64_t>() : 0;

    if (kind == "invoke") {
        const auto cmd = message.find("cmd");
        if (cmd == message.end() || !cmd->is_string())
            return answer(label, id, std::unexpected(std::string("invalid command")));
        // Absent and null arguments both become an empty object, so a command gets an object in
        // every case; an array or a number is answered with an error.
        nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
        if (args.is_null()) args = nlohmann::json::object();
        if (!args.is_object())
            return answer(label, id,
                          std::unexpected("invalid args for command `" + cmd->get<std::string>() +
                                          "`: expected an object"));
        // The label is captured instead of the window: answer looks the window up again and drops
        // the reply if it has closed in the meantime.
        dispatch_command(window, cmd->get<std::string>(), args, [this, label, id](CommandAnswer a) {
            // Success carries no value: the page's promise resolves to null, and only a failure
            // brings a text.
            std::expected<nlohmann::json, std::string> reply = nullptr;
            if (!a) reply = std::unexpected(a.error());
            // Answers from tasks come from another thread; deliveries happen on the main loop.
            post_to_main([this, label, id, reply = std::move(reply)] { answer(label, id, reply); });
        });
    } else if (kind == "http") {
        auto request = parse_http_request(message.value("request", nlohmann::json()));
        if (!request) return answer(label, id, std::unexpected(request.error()));
        shell_.http().request(std::move(*request), [this, label, id](
                                                       std::expected<HttpResponse, std::string> r) {
            std::expected<nlohmann::json, std::string> reply =
                r ? std::expected<nlohmann::json, std::string>(to_json(*r))
                  : std::unexpected(r.error());
            post_to_main([this, label, id, reply = std::move(reply)] { answer(label, id, reply); });
        });
    } else if (kind == "cookies") {
        store_cookies(message.value("jar", nlohmann::json()));
        answer(label, id, nullptr);
    }
}

void PageBridge::store_cookies(const nlohmann::json& jar) {
    // The limit applies to the serialised jar, 16 * 1024 = 16384 bytes with quotes and escapes
    // counted; beyond it the previous jar stays in force as a whole.
    if (!jar.is_object() || dump(jar).size() > MAX_COOKIE_JAR) return;
    nlohmann::json clean = nlohmann::json::object();
    for (const auto& [name, value] : jar.items())
        if (value.is_string()) clean[name] = value;
    cookies_ = std::move(clean);
    // The next document of any window starts with the jar as it is now.
    for (const auto& [manager, label] : managers_) install_scripts(manager);
}

void PageBridge::answer(const std::string& label, std::int64_t id,
                        std::expected<nlohmann::json, std::string> result) {
    auto window = shell_.shell_window(label);
    if (!window || window->closed()) return;  // the page is gone; nobody waits any more
    nlohmann::json message = {{"kind", "reply"}, {"id", id}, {"ok", result.has_value()}};
    if (result)
        message["value"] = std::move(*result);
    else
        message["error"] = std::move(result.error());
    deliver(*window, message);
}

void PageBridge::emit(ShellWindow& window, std::string_view event, std::string payload_json) {
    // Parsed here so that listeners get the value itself: a payload text of "Connected" with its
    // quotes reaches them as a string without quotes.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) throw ShellError("event payload is not JSON");
    deliver(window, {{"kind", "event"}, {"event", event}, {"payload", std::move(payload)}});
}

void PageBridge::deliver(ShellWindow& window, const nlohmann::json& message) {
    // The JSON travels as a named argument of the function and not as part of its source, so
    // message text needs no quoting and cannot run as code. A document without the bridge script
    // ignores the call.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(dump(message).c_str()));
    webkit_web_view_call_async_javascript_function(
        window.view(), "if (window.__VINTREL_INTERNAL__) window.__VINTREL_INTERNAL__(message);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velmorastride::shell
