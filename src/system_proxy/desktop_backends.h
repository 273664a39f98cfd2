// The Linux desktops' own proxy settings: GNOME's (GSettings) and KDE Plasma's (kioslaverc). Both
// hold a mode and an http and an https server; the rules for switching them are the same and live
// in DesktopSettingsBackend, each desktop only reads and writes its store.
#pragma once

#include <filesystem>

#include "system_proxy/system_proxy.h"

namespace velmorastride::system_proxy {

// Manual mode with the server for http and https while on. The user's own setting (the mode and
// the http and https servers) is remembered when switching on, in memory and in the saved setting
// (with our process id), and put back when switching off, over those keys only that still hold
// ours: a change the user made while we were on stays. With nothing remembered, switching off
// undoes only a setting that names our server.
class DesktopSettingsBackend : public ProxyBackend {
public:
    // Whether a process id names a running copy of this program (other than this process).
    using RunningCopy = std::function<bool(long pid)>;
    static bool is_running_copy(long pid);

    // One desktop's setting. A server is a host and a port; a port of 0 is none (the host then
    // holds the whole text, as the desktop stores it).
    struct Values {
        std::string mode;
        std::string http_host;
        int http_port = 0;
        std::string https_host;
        int https_port = 0;
        bool operator==(const Values&) const = default;
    };

    explicit DesktopSettingsBackend(std::shared_ptr<SavedSetting> saved_file,
                                    RunningCopy running_copy)
        : saved_file_(std::move(saved_file)), running_copy_(std::move(running_copy)) {}

    std::expected<std::uint32_t, std::string> query_flags() override;
    std::expected<void, std::string> apply(const ProxySetting& setting) override;
    // Our server still in the setting, and the process that saved the user's setting (if any) no
    // longer running: every key that still holds ours gets the user's value back, whatever the
    // mode is now; without a saved setting our server is switched off. A saved setting that no
    // longer matters (nothing of ours is left) is dropped.
    std::expected<RepairReport, std::string> recover() override;
    // Ours is in force from our switch-on, which found the user's own setting in place (and kept
    // it), until the switch-off; a switch-on that found our server already there (another copy's)
    // kept nothing and is not.
    bool own_switch_on_in_force() override;

protected:
    virtual std::expected<Values, std::string> read_values() = 0;
    // All keys at once, as one change.
    virtual std::expected<void, std::string> write_values(const Values& values) = 0;
    // The connection-type flags a mode stands for, and the mode that flags written select.
    virtual std::uint32_t flags_of(std::string_view mode) const = 0;
    virtual std::string mode_of(std::uint32_t flags) const = 0;
    // A "host:port" server as this desktop stores it.
    virtual std::pair<std::string, int> server_values(std::string_view server) const = 0;
    // "host:port" into its two halves; a text without a colon is all host, with port 0.
    static std::pair<std::string, int> split_server(std::string_view server);

private:
    Values ours(std::string_view server) const;
    std::expected<void, std::string> apply_locked(const ProxySetting& setting);

    std::mutex mutex_;             // writes come from the engine, stop and main threads
    std::optional<Values> saved_;  // the user's setting while ours is in force
    std::shared_ptr<SavedSetting> saved_file_;
    RunningCopy running_copy_;
};

// GNOME's org.gnome.system.proxy: mode "none" reads as direct, "manual" as direct + proxy, "auto"
// as direct + auto-config URL; a write with the proxy bit selects "manual", else the auto-config
// bit "auto", else "none". Fails (and the switch logs it) when the schema is not installed.
class GSettingsBackend : public DesktopSettingsBackend {
public:
    explicit GSettingsBackend(std::shared_ptr<SavedSetting> saved_file = nullptr,
                              RunningCopy running_copy = is_running_copy)
        : DesktopSettingsBackend(std::move(saved_file), std::move(running_copy)) {}

    std::string_view name() const override { return "gsettings"; }

protected:
    std::expected<Values, std::string> read_values() override;
    std::expected<void, std::string> write_values(const Values& values) override;
    std::uint32_t flags_of(std::string_view mode) const override;
    std::string mode_of(std::uint32_t flags) const override;
    std::pair<std::string, int> server_values(std::string_view server) const override;
};

// KDE Plasma's kioslaverc, group [Proxy Settings]: ProxyType 0 (none) reads as direct, 1
// (manual) as direct + proxy, 2 (a PAC URL) as direct + auto-config URL, 3 (found on the network)
// as direct + auto-detect, 4 (from the environment) as direct; httpProxy and httpsProxy hold
// "scheme://host port". The file is rewritten whole (a temporary file, renamed over it), every
// other line kept as it was; running KIO programs are told to re-read it where a session bus is.
class KioslavercBackend : public DesktopSettingsBackend {
public:
    // The file of the user's config folder ($XDG_CONFIG_HOME, else ~/.config).
    static std::filesystem::path default_path();

    explicit KioslavercBackend(std::filesystem::path path = default_path(),
                               std::shared_ptr<SavedSetting> saved_file = nullptr,
                               RunningCopy running_copy = is_running_copy)
        : DesktopSettingsBackend(std::move(saved_file), std::move(running_copy)),
          path_(std::move(path)) {}

    std::string_view name() const override { return "kioslaverc"; }

protected:
    std::expected<Values, std::string> read_values() override;
    std::expected<void, std::string> write_values(const Values& values) override;
    std::uint32_t flags_of(std::string_view mode) const override;
    std::string mode_of(std::uint32_t flags) const override;
    std::pair<std::string, int> server_values(std::string_view server) const override;

private:
    std::filesystem::path path_;
};

// Which backend a Linux session's desktop reads: KDE's where XDG_CURRENT_DESKTOP names KDE, else
// GNOME's (which GNOME, Cinnamon, MATE's and most GTK programs follow).
bool desktop_is_kde(const char* xdg_current_desktop);

}  // namespace velmorastride::system_proxy
