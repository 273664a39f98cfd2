// The rules both Linux desktops' settings are switched by; the stores are in
// gnome_gsettings_backend.cpp and kde_kioslaverc_backend.cpp.
#ifndef _WIN32

#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/logger.h"
#include "system_proxy/desktop_backends.h"

namespace velmorastride::system_proxy {

namespace {

using Values = DesktopSettingsBackend::Values;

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

bool http_is_ours(const Values& v, const Values& ours) {
    return v.http_host == ours.http_host && v.http_port == ours.http_port;
}
bool https_is_ours(const Values& v, const Values& ours) {
    return v.https_host == ours.https_host && v.https_port == ours.https_port;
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

// Which keys differ, for the log: "mode none -> manual, http 127.0.0.1:56784 -> proxy.test:3128".
std::string changes(const Values& before, const Values& after) {
    auto server = [](const std::string& host, int port) {
        if (host.empty() && port == 0) return std::string("(empty)");
        return port ? host + ":" + std::to_string(port) : host;
    };
    std::string out;
    auto add = [&](std::string_view key, const std::string& from, const std::string& to) {
        if (from == to) return;
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {} -> {}", key, from, to);
    };
    add("mode", before.mode, after.mode);
    add("http", server(before.http_host, before.http_port),
        server(after.http_host, after.http_port));
    add("https", server(before.https_host, before.https_port),
        server(after.https_host, after.https_port));
    return out.empty() ? "nothing changed" : out;
}

}  // namespace

bool DesktopSettingsBackend::is_running_copy(long pid) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    // The id may have been given to another program since (after a reboot): it counts only when it
    // runs this very executable.
    std::error_code ec;
    const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return false;
    const auto ours = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && theirs == ours;
}

std::pair<std::string, int> DesktopSettingsBackend::split_server(std::string_view server) {
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos) return {std::string(server), 0};
    int port = 0;
    const auto digits = server.substr(colon + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return {std::string(server.substr(0, colon)), port};
}

Values DesktopSettingsBackend::ours(std::string_view server) const {
    const auto [host, port] = server_values(server);
    return {mode_of(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY), host, port, host, port};
}

std::expected<std::uint32_t, std::string> DesktopSettingsBackend::query_flags() {
    std::lock_guard lock(mutex_);
    auto now = read_values();
    if (!now) return std::unexpected(now.error());
    return flags_of(now->mode);
}

std::expected<void, std::string> DesktopSettingsBackend::apply(const ProxySetting& setting) {
    std::lock_guard lock(mutex_);
    return apply_locked(setting);
}

std::expected<void, std::string> DesktopSettingsBackend::apply_locked(const ProxySetting& setting) {
    const auto now = read_values();
    if (!now) return std::unexpected(now.error());

    if (setting.flags & PROXY_TYPE_PROXY) {
        const Values our = ours(setting.server);
        // A second switch-on, or our own setting left behind by an earlier run, is not the user's.
        if (!saved_ && *now != our) {
            saved_ = *now;
            // Kept on disk before ours is written: a run that is killed from here on leaves what
            // the next start needs to give the user's setting back.
            if (saved_file_) {
                if (auto kept = saved_file_->save(saved_text(*saved_)); !kept)
                    VLOG_WARN("velmorastride::win",
                              "[{}] keeping the user's proxy setting failed: {}", name(),
                              kept.error());
            }
        }
        return write_values(our);
    }
    if (saved_) {
        const Values back = put_back(*now, *saved_, ours(LOCAL_PROXY_SERVER));
        if (back != *saved_)
            VLOG_INFO("velmorastride::win",
                      "[{}] the proxy setting was changed while ours was in force: the change is "
                      "kept",
                      name());
        auto written = back == *now ? std::expected<void, std::string>{} : write_values(back);
        if (written) {
            saved_.reset();
            if (saved_file_) saved_file_->remove();
        }
        return written;
    }
    // Nothing remembered (switched off without having switched on, or after a crash): undo our
    // own server where it stands and leave a proxy of the user's own alone.
    const Values our = ours(LOCAL_PROXY_SERVER);
    Values off = *now;
    bool found = false;
    if (http_is_ours(off, our)) {
        off.http_host.clear();
        off.http_port = 0;
        found = true;
    }
    if (https_is_ours(off, our)) {
        off.https_host.clear();
        off.https_port = 0;
        found = true;
    }
    const bool manual = flags_of(now->mode) & PROXY_TYPE_PROXY;
    if (manual && !found) return {};
    // A manual mode that only named our server goes; any other mode is the user's and stays.
    if (manual) off.mode = mode_of(setting.flags);
    if (off == *now) return {};
    return write_values(off);
}

bool DesktopSettingsBackend::own_switch_on_in_force() {
    std::lock_guard lock(mutex_);
    return saved_.has_value();
}

std::expected<RepairReport, std::string> DesktopSettingsBackend::recover() {
    std::lock_guard lock(mutex_);
    const auto text = saved_file_ ? saved_file_->load() : std::nullopt;
    const auto saved = text ? parse_saved(*text) : std::nullopt;
    // Another copy of the program is connected: the setting and the saved file are its own.
    if (saved && running_copy_ && running_copy_(saved->pid)) return RepairReport{};

    const auto now = read_values();
    if (!now) return std::unexpected(now.error());
    const Values our = ours(LOCAL_PROXY_SERVER);
    if (!http_is_ours(*now, our) && !https_is_ours(*now, our)) {
        // Nothing of ours is left (the user has set the proxy since): what was kept is out of date.
        if (text) saved_file_->remove();
        return RepairReport{};
    }
    RepairReport report;
    if (saved) {
        // Whatever the mode is now (the user may have switched it while we were on): every key
        // that still holds our server gets the user's value back, so that a later switch to
        // manual does not point every program at a dead port.
        const Values back = put_back(*now, saved->values, our);
        if (back != *now) {
            if (auto written = write_values(back); !written)
                return std::unexpected(written.error());
        }
        report = {Repair::PutBack, changes(*now, back)};
    } else {
        // Nothing kept: our server comes out of every key; a manual mode that only named it goes
        // to none, any other mode is left as the user has it.
        saved_.reset();
        const auto off_flags = (flags_of(now->mode) & ~PROXY_TYPE_PROXY) | PROXY_TYPE_DIRECT;
        if (auto off = apply_locked(ProxySetting{off_flags, ""}); !off)
            return std::unexpected(off.error());
        auto after = read_values();
        report = {Repair::SwitchedOff, after ? changes(*now, *after) : std::string()};
    }
    if (text) saved_file_->remove();  // also a file that was not the saved form
    return report;
}

bool desktop_is_kde(const char* xdg_current_desktop) {
    // A colon-separated list, e.g. "KDE" or "ubuntu:GNOME".
    std::string_view list = xdg_current_desktop ? xdg_current_desktop : "";
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (list.substr(0, colon) == "KDE") return true;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

std::shared_ptr<ProxyBackend> default_proxy_backend(std::shared_ptr<SavedSetting> saved_file) {
    if (desktop_is_kde(std::getenv("XDG_CURRENT_DESKTOP")))
        return std::make_shared<KioslavercBackend>(KioslavercBackend::default_path(),
                                                   std::move(saved_file));
    return std::make_shared<GSettingsBackend>(std::move(saved_file));
}

}  // namespace velmorastride::system_proxy

#endif
