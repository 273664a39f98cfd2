// The system proxy switch: points applications that honour the system proxy at the engine's local
// HTTP proxy while it runs, and back to a direct connection afterwards.
//
// The decision is one pure function over the connection-type flags (plan_system_proxy); where the
// setting lives is a backend: WinINet's per-connection option on Windows, GNOME's or KDE Plasma's
// own proxy settings on Linux (desktop_backends.h), and a recording backend for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorastride::system_proxy {

inline constexpr std::uint32_t PROXY_TYPE_DIRECT = 1;
inline constexpr std::uint32_t PROXY_TYPE_PROXY = 2;
inline constexpr std::uint32_t PROXY_TYPE_AUTO_PROXY_URL = 4;
inline constexpr std::uint32_t PROXY_TYPE_AUTO_DETECT = 8;

// The engine's local HTTP proxy.
inline constexpr std::string_view LOCAL_PROXY_SERVER = "127.0.0.1:56784";

struct ProxySetting {
    std::uint32_t flags = 0;
    std::string server;
    bool operator==(const ProxySetting&) const = default;
};

struct ProxyPlan {
    ProxySetting setting;
    std::optional<std::string_view> notice;  // logged at info level, never stops the switch
};

// current_flags is empty when the backend could not be queried; the flags then count as 0.
ProxyPlan plan_system_proxy(std::optional<std::uint32_t> current_flags, std::string_view server,
                            bool enable);

// What the start-up repair did.
enum class Repair {
    Nothing,      // no setting of ours was left behind (or another copy of ours is connected)
    PutBack,      // the user's own values, kept on disk, are back in every key that held ours
    SwitchedOff,  // nothing of the user's was kept: our server was switched off
};

struct RepairReport {
    Repair repair = Repair::Nothing;
    std::string detail;  // which keys were changed, for the log
    bool operator==(const RepairReport&) const = default;
};

class ProxyBackend {
public:
    virtual ~ProxyBackend() = default;
    virtual std::string_view name() const = 0;
    virtual std::expected<std::uint32_t, std::string> query_flags() = 0;
    virtual std::expected<void, std::string> apply(const ProxySetting& setting) = 0;
    // At start-up: puts right a setting that still names our server although no engine of ours
    // runs (a run that was killed, or lost its power, before it could switch off).
    virtual std::expected<RepairReport, std::string> recover() { return RepairReport{}; }
    // Whether the setting in force came from this process's own switch-on, rather than from
    // another copy of the program whose setting this process found in place when it switched on.
    // A backend that cannot tell answers yes.
    virtual bool own_switch_on_in_force() { return true; }
};

// Where the user's own setting is kept, as text, while ours is in force, so that it outlives a run
// that ends without switching off.
class SavedSetting {
public:
    virtual ~SavedSetting() = default;
    virtual std::optional<std::string> load() = 0;  // empty when nothing is kept
    virtual std::expected<void, std::string> save(std::string_view text) = 0;
    virtual void remove() = 0;
};

// Keeps the text in memory; for tests.
class MemorySavedSetting : public SavedSetting {
public:
    std::optional<std::string> load() override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::expected<void, std::string> save(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_ = std::string(text);
        return {};
    }
    void remove() override {
        std::lock_guard lock(mutex_);
        text_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

class SystemProxy {
public:
    explicit SystemProxy(std::shared_ptr<ProxyBackend> backend) : backend_(std::move(backend)) {}

    // Always reports success: a backend failure is logged at warn level and otherwise ignored.
    bool set_system_proxy(std::string_view server, bool enable);
    void enable_system_proxy() { set_system_proxy(LOCAL_PROXY_SERVER, true); }
    void disable_system_proxy() { set_system_proxy("", false); }
    // For an engine that ended unasked: switches off only while this process's own switch-on is
    // in force; the setting of another copy that is still connected is left as it is.
    void disable_own_system_proxy();
    // The backend's recover, logged; run once at start-up, before any engine.
    void recover_system_proxy();

private:
    std::shared_ptr<ProxyBackend> backend_;
};

// Keeps the setting in memory and records every query and write; for tests.
class RecordingBackend : public ProxyBackend {
public:
    // The flags a query answers; empty makes queries fail.
    explicit RecordingBackend(std::optional<std::uint32_t> flags = PROXY_TYPE_DIRECT)
        : flags_(flags) {}

    std::string_view name() const override { return "recording"; }
    std::expected<std::uint32_t, std::string> query_flags() override;
    std::expected<void, std::string> apply(const ProxySetting& setting) override;

    void fail_writes(bool fail);
    std::vector<ProxySetting> writes() const;
    std::optional<std::uint32_t> flags() const;
    // Called after every successful write, outside the backend's lock (tests journal with it).
    void on_write(std::function<void(const ProxySetting&)> hook);
    // Called at the start of every query, outside the backend's lock (tests hold a switch with it).
    void on_query(std::function<void()> hook);
    // What own_switch_on_in_force answers (tests stand for another copy's setting with no).
    void set_own_switch_on(bool own);
    bool own_switch_on_in_force() override;

private:
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> flags_;
    bool fail_writes_ = false;
    bool own_switch_on_ = true;
    std::vector<ProxySetting> writes_;
    std::function<void(const ProxySetting&)> hook_;
    std::function<void()> query_hook_;
};

// WinINet on Windows; elsewhere the desktop's own setting, KDE Plasma's or GNOME's as
// XDG_CURRENT_DESKTOP says. The saved setting is used where the backend puts the user's own
// setting back.
std::shared_ptr<ProxyBackend> default_proxy_backend(std::shared_ptr<SavedSetting> saved_file);

}  // namespace velmorastride::system_proxy
