// GNOME's proxy settings, through GSettings.
#ifndef _WIN32

#include <gio/gio.h>

#include <memory>
#include <tuple>

#include "system_proxy/desktop_backends.h"

namespace velmorastride::system_proxy {

namespace {

constexpr const char* PROXY_SCHEMA = "org.gnome.system.proxy";

struct SettingsDeleter {
    void operator()(GSettings* s) const { g_object_unref(s); }
};
using SettingsPtr = std::unique_ptr<GSettings, SettingsDeleter>;

std::expected<SettingsPtr, std::string> open_settings(const char* schema_id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
    if (!schema) return std::unexpected(std::string("schema ") + schema_id + " is not installed");
    g_settings_schema_unref(schema);
    return SettingsPtr(g_settings_new(schema_id));
}

using Values = GSettingsBackend::Values;

std::string get_string(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

std::expected<Values, std::string> read_settings(GSettings* settings) {
    Values v{.mode = get_string(settings, "mode")};
    for (auto [child, host, port] : {std::tuple{"http", &v.http_host, &v.http_port},
                                     std::tuple{"https", &v.https_host, &v.https_port}}) {
        SettingsPtr sub(g_settings_get_child(settings, child));
        if (!sub) return std::unexpected(std::string("no ") + child + " proxy settings");
        *host = get_string(sub.get(), "host");
        *port = g_settings_get_int(sub.get(), "port");
    }
    return v;
}

// One change set, written at once: the keyfile backend re-reads its file when it sees it change,
// and a re-read landing between separate writes made from this thread would put back the values
// of the earlier write and lose the later ones. Children of a delayed object share its change set.
std::expected<void, std::string> write_settings(GSettings* settings, const Values& v) {
    g_settings_delay(settings);
    for (auto [child, host, port] : {std::tuple{"http", &v.http_host, v.http_port},
                                     std::tuple{"https", &v.https_host, v.https_port}}) {
        SettingsPtr sub(g_settings_get_child(settings, child));
        if (!sub) return std::unexpected(std::string("no ") + child + " proxy settings");
        if (!g_settings_set_string(sub.get(), "host", host->c_str()) ||
            !g_settings_set_int(sub.get(), "port", port))
            return std::unexpected(std::string("the ") + child +
                                   " proxy settings are not writable");
    }
    if (!g_settings_set_string(settings, "mode", v.mode.c_str()))
        return std::unexpected(std::string("the proxy mode is not writable"));
    g_settings_apply(settings);
    // Writes are queued for the settings backend; make them land before the caller moves on (the
    // tray's quit ends the process right after switching off).
    g_settings_sync();
    return {};
}

}  // namespace

std::expected<GSettingsBackend::Values, std::string> GSettingsBackend::read_values() {
    auto settings = open_settings(PROXY_SCHEMA);
    if (!settings) return std::unexpected(settings.error());
    return read_settings(settings->get());
}

std::expected<void, std::string> GSettingsBackend::write_values(const Values& values) {
    auto settings = open_settings(PROXY_SCHEMA);
    if (!settings) return std::unexpected(settings.error());
    return write_settings(settings->get(), values);
}

std::uint32_t GSettingsBackend::flags_of(std::string_view mode) const {
    std::uint32_t flags = PROXY_TYPE_DIRECT;
    if (mode == "manual") flags |= PROXY_TYPE_PROXY;
    if (mode == "auto") flags |= PROXY_TYPE_AUTO_PROXY_URL;
    return flags;
}

std::string GSettingsBackend::mode_of(std::uint32_t flags) const {
    if (flags & PROXY_TYPE_PROXY) return "manual";
    if (flags & PROXY_TYPE_AUTO_PROXY_URL) return "auto";
    return "none";
}

std::pair<std::string, int> GSettingsBackend::server_values(std::string_view server) const {
    return split_server(server);
}

}  // namespace velmorastride::system_proxy

#endif
