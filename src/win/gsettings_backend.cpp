// GNOME's proxy settings stand in for WinINet on Linux. Mapping of the connection-type flags:
// mode "none" reads as direct, "manual" as direct + proxy, "auto" as direct + auto-config URL; a
// write with the proxy bit selects "manual", else the auto-config bit "auto", else "none".
#ifndef _WIN32

#include <gio/gio.h>

#include <charconv>
#include <memory>
#include <tuple>

#include "win/system_proxy.h"

namespace velmorastride::win {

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

namespace {

using Values = GSettingsBackend::Values;

struct ChildDeleter {
    void operator()(GSettings* s) const { g_object_unref(s); }
};

std::string get_string(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

std::expected<Values, std::string> read_values(GSettings* settings) {
    Values v{.mode = get_string(settings, "mode")};
    for (auto [child, host, port] : {std::tuple{"http", &v.http_host, &v.http_port},
                                     std::tuple{"https", &v.https_host, &v.https_port}}) {
        std::unique_ptr<GSettings, ChildDeleter> sub(g_settings_get_child(settings, child));
        if (!sub) return std::unexpected(std::string("no ") + child + " proxy settings");
        *host = get_string(sub.get(), "host");
        *port = g_settings_get_int(sub.get(), "port");
    }
    return v;
}

// One change set, written at once: the keyfile backend re-reads its file when it sees it change,
// and a re-read landing between separate writes made from this thread would put back the values
// of the earlier write and lose the later ones. Children of a delayed object share its change set.
std::expected<void, std::string> write_values(GSettings* settings, const Values& v) {
    g_settings_delay(settings);
    for (auto [child, host, port] : {std::tuple{"http", &v.http_host, v.http_port},
                                     std::tuple{"https", &v.https_host, v.https_port}}) {
        std::unique_ptr<GSettings, ChildDeleter> sub(g_settings_get_child(settings, child));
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

std::expected<void, std::string> GSettingsBackend::apply(const ProxySetting& setting) {
    std::lock_guard lock(mutex_);
    auto settings = open_settings(PROXY_SCHEMA);
    if (!settings) return std::unexpected(settings.error());
    const auto now = read_values(settings->get());
    if (!now) return std::unexpected(now.error());

    if (setting.flags & PROXY_TYPE_PROXY) {
        const auto [host, port] = split_server(setting.server);
        const Values ours{"manual", host, port, host, port};
        // A second switch-on, or our own setting left behind by an earlier run, is not the user's.
        if (!saved_ && *now != ours) saved_ = *now;
        return write_values(settings->get(), ours);
    }
    if (saved_) {
        auto written = write_values(settings->get(), *saved_);
        if (written) saved_.reset();
        return written;
    }
    // Nothing remembered (switched off without having switched on, or after a crash): undo our
    // own server where it stands and leave a proxy of the user's own alone.
    const auto [host, port] = split_server(LOCAL_PROXY_SERVER);
    Values off = *now;
    bool ours = false;
    for (auto [h, p] :
         {std::pair{&off.http_host, &off.http_port}, std::pair{&off.https_host, &off.https_port}}) {
        if (*h == host && *p == port) {
            h->clear();
            *p = 0;
            ours = true;
        }
    }
    if (now->mode == "manual" && !ours) return {};
    off.mode = (setting.flags & PROXY_TYPE_AUTO_PROXY_URL) ? "auto" : "none";
    if (off == *now) return {};
    return write_values(settings->get(), off);
}

std::shared_ptr<ProxyBackend> default_proxy_backend() {
    return std::make_shared<GSettingsBackend>();
}

}  // namespace velmorastride::win

#endif
