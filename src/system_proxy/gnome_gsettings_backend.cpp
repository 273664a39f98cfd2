// GNOME's proxy settings stand in for WinINet on Linux. Mapping of the connection-type flags:
// mode "none" reads as direct, "manual" as direct + proxy, "auto" as direct + auto-config URL; a
// write with the proxy bit selects "manual", else the auto-config bit "auto", else "none".
#ifndef _WIN32

#include <gio/gio.h>

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "app/logger.h"
#include "system_proxy/system_proxy.h"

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

// The saved form: {"pid": ..., "mode": ..., "http": {"host": ..., "port": ...}, "https": {...}}.
std::string saved_text(const Values& v) {
    const nlohmann::json j = {
        {"pid", static_cast<long>(::getpid())},
        {"mode", v.mode},
        {"http", {{"host", v.http_host}, {"port", v.http_port}}},
        {"https", {{"host", v.https_host}, {"port", v.https_port}}},
    };
    return j.dump();
}

struct Saved {
    long pid = 0;
    Values values;
};

// Empty for a text that is not the saved form (cut short by a crash, edited): nothing to put back.
std::optional<Saved> parse_saved(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    try {
        if (!j.is_object()) return std::nullopt;
        return Saved{
            j.at("pid").get<long>(),
            {j.at("mode").get<std::string>(), j.at("http").at("host").get<std::string>(),
             j.at("http").at("port").get<int>(), j.at("https").at("host").get<std::string>(),
             j.at("https").at("port").get<int>()}};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Values our_values() {
    const auto [host, port] = split_server(LOCAL_PROXY_SERVER);
    return {"manual", host, port, host, port};
}

bool http_is_ours(const Values& v, const Values& ours) {
    return v.http_host == ours.http_host && v.http_port == ours.http_port;
}
bool https_is_ours(const Values& v, const Values& ours) {
    return v.https_host == ours.https_host && v.https_port == ours.https_port;
}

bool names_our_server(const Values& v) {
    const Values ours = our_values();
    return v.mode == "manual" && (http_is_ours(v, ours) || https_is_ours(v, ours));
}

// The user's kept setting over what stands now. Only what still holds ours goes back: a proxy, a
// mode or an auto-config the user chose while we were on is theirs and stays. The mode is ours
// only while the whole setting is.
Values put_back(const Values& now, const Values& kept, const Values& ours) {
    if (now == ours) return kept;
    Values back = now;
    if (http_is_ours(now, ours)) {
        back.http_host = kept.http_host;
        back.http_port = kept.http_port;
    }
    if (https_is_ours(now, ours)) {
        back.https_host = kept.https_host;
        back.https_port = kept.https_port;
    }
    return back;
}

}  // namespace

bool GSettingsBackend::is_running_copy(long pid) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    // The id may have been given to another program since (after a reboot): it counts only when it
    // runs this very executable.
    std::error_code ec;
    const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return false;
    const auto ours = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && theirs == ours;
}

std::expected<void, std::string> GSettingsBackend::apply(const ProxySetting& setting) {
    std::lock_guard lock(mutex_);
    return apply_locked(setting);
}

std::expected<void, std::string> GSettingsBackend::apply_locked(const ProxySetting& setting) {
    auto settings = open_settings(PROXY_SCHEMA);
    if (!settings) return std::unexpected(settings.error());
    const auto now = read_values(settings->get());
    if (!now) return std::unexpected(now.error());

    if (setting.flags & PROXY_TYPE_PROXY) {
        const auto [host, port] = split_server(setting.server);
        const Values ours{"manual", host, port, host, port};
        // A second switch-on, or our own setting left behind by an earlier run, is not the user's.
        if (!saved_ && *now != ours) {
            saved_ = *now;
            // Kept on disk before ours is written: a run that is killed from here on leaves what
            // the next start needs to give the user's setting back.
            if (saved_file_) {
                if (auto kept = saved_file_->save(saved_text(*saved_)); !kept)
                    VLOG_WARN("velmorastride::win",
                              "[gsettings] keeping the user's proxy setting failed: {}",
                              kept.error());
            }
        }
        return write_values(settings->get(), ours);
    }
    if (saved_) {
        const Values back = put_back(*now, *saved_, our_values());
        if (back != *saved_)
            VLOG_INFO("velmorastride::win",
                      "[gsettings] the proxy setting was changed while ours was in force: the "
                      "change is kept");
        auto written =
            back == *now ? std::expected<void, std::string>{} : write_values(settings->get(), back);
        if (written) {
            saved_.reset();
            if (saved_file_) saved_file_->remove();
        }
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

bool GSettingsBackend::own_switch_on_in_force() {
    std::lock_guard lock(mutex_);
    return saved_.has_value();
}

std::expected<Repair, std::string> GSettingsBackend::recover() {
    std::lock_guard lock(mutex_);
    const auto text = saved_file_ ? saved_file_->load() : std::nullopt;
    const auto saved = text ? parse_saved(*text) : std::nullopt;
    // Another copy of the program is connected: the setting and the saved file are its own.
    if (saved && running_copy_ && running_copy_(saved->pid)) return Repair::Nothing;

    auto settings = open_settings(PROXY_SCHEMA);
    if (!settings) return std::unexpected(settings.error());
    const auto now = read_values(settings->get());
    if (!now) return std::unexpected(now.error());
    if (!names_our_server(*now)) {
        // The user has set the proxy since: what was kept is out of date.
        if (text) saved_file_->remove();
        return Repair::Nothing;
    }
    if (saved) saved_ = saved->values;
    // Put back what was kept (and drop the file), or with nothing kept switch our server off.
    auto off = apply_locked(ProxySetting{PROXY_TYPE_DIRECT, ""});
    if (!off) return std::unexpected(off.error());
    if (text) saved_file_->remove();  // also a file that was not the saved form
    return saved ? Repair::PutBack : Repair::SwitchedOff;
}

std::shared_ptr<ProxyBackend> default_proxy_backend(std::shared_ptr<SavedSetting> saved_file) {
    return std::make_shared<GSettingsBackend>(std::move(saved_file));
}

}  // namespace velmorastride::system_proxy

#endif
