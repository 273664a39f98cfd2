// GNOME's proxy settings stand in for WinINet on Linux. Mapping of the connection-type flags:
// mode "none" reads as direct, "manual" as direct + proxy, "auto" as direct + auto-config URL; a
// write with the proxy bit selects "manual", else the auto-config bit "auto", else "none".
#ifndef _WIN32

#include "win/system_proxy.h"

#include <gio/gio.h>

#include <charconv>

namespace velmorastride::win {

namespace {

constexpr const char* PROXY_SCHEMA = "org.gnome.system.proxy";

struct SettingsDeleter {
    void operator()(GSettings* s) const { g_object_unref(s); }
};
using SettingsPtr = std::unique_ptr<GSettings, SettingsDeleter>;

std::expected<SettingsPtr, std::string> open_settings(const char* schema_id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
    if (!schema) return std::unexpected(std::string("schema ") + schema_id + " is not installed");
    g_settings_schema_unref(schema);
    return SettingsPtr(g_settings_new(schema_id));
}

// "host:port" into its two halves; an empty text gives an empty host and port 0.
std::pair<std::string, int> split_server(std::string_view server) {
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos) return {std::string(server), 0};
    int port = 0;
    const auto digits = server.substr(colon + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return {std::string(server.substr(0, colon)), port};
}

}  // namespace

std::expected<std::uint32_t, std::string> GSettingsBackend::query_flags() {
    std::lock_guard lock(mutex_);
    auto settings = open_settings(PROXY_SCHEMA);
    if (!settings) return std::unexpected(settings.error());
    gchar* mode = g_settings_get_string(settings->get(), "mode");
    const std::string_view m = mode ? mode : "";
    std::uint32_t flags = PROXY_TYPE_DIRECT;
    if (m == "manual") flags |= PROXY_TYPE_PROXY;
    if (m == "auto") flags |= PROXY_TYPE_AUTO_PROXY_URL;
    g_free(mode);
    return flags;
}

std::expected<void, std::string> GSettingsBackend::apply(const ProxySetting& setting) {
    std::lock_guard lock(mutex_);
    auto settings = open_settings(PROXY_SCHEMA);
    if (!settings) return std::unexpected(settings.error());
    const auto [host, port] = split_server(setting.server);
    // One change set, written at once: the keyfile backend re-reads its file when it sees it
    // change, and a re-read landing between separate writes made from this thread would put back
    // the values of the earlier write and lose the later ones. Children of a delayed object share
    // its change set.
    g_settings_delay(settings->get());
    for (const char* child : {"http", "https"}) {
        GSettings* sub = g_settings_get_child(settings->get(), child);
        if (!sub) return std::unexpected(std::string("no ") + child + " proxy settings");
        const bool ok = g_settings_set_string(sub, "host", host.c_str()) &&
                        g_settings_set_int(sub, "port", port);
        g_object_unref(sub);
        if (!ok) return std::unexpected(std::string("the ") + child + " proxy settings are not writable");
    }
    const char* mode = (setting.flags & PROXY_TYPE_PROXY)           ? "manual"
                       : (setting.flags & PROXY_TYPE_AUTO_PROXY_URL) ? "auto"
                                                                     : "none";
    if (!g_settings_set_string(settings->get(), "mode", mode))
        return std::unexpected(std::string("the proxy mode is not writable"));
    g_settings_apply(settings->get());
    // Writes are queued for the settings backend; make them land before the caller moves on (the
    // tray's quit ends the process right after switching off).
    g_settings_sync();
    return {};
}

std::shared_ptr<ProxyBackend> default_proxy_backend() { return std::make_shared<GSettingsBackend>(); }

}  // namespace velmorastride::win

#endif
