// The system proxy switch: points applications that honour the system proxy at the engine's local
// HTTP proxy while it runs, and back to a direct connection afterwards.
//
// The decision is one pure function over the connection-type flags (plan_system_proxy); where the
// setting lives is a backend: WinINet's per-connection option on Windows, GNOME's proxy settings
// through GSettings on Linux, and a recording backend for tests.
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

namespace velmorastride::win {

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

class ProxyBackend {
  public:
    virtual ~ProxyBackend() = default;
    virtual std::string_view name() const = 0;
    virtual std::expected<std::uint32_t, std::string> query_flags() = 0;
    virtual std::expected<void, std::string> apply(const ProxySetting& setting) = 0;
};

class SystemProxy {
  public:
    explicit SystemProxy(std::shared_ptr<ProxyBackend> backend) : backend_(std::move(backend)) {}

    // Always reports success: a backend failure is logged at warn level and otherwise ignored.
    bool set_system_proxy(std::string_view server, bool enable);
    void enable_system_proxy() { set_system_proxy(LOCAL_PROXY_SERVER, true); }
    void disable_system_proxy() { set_system_proxy("", false); }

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

  private:
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> flags_;
    bool fail_writes_ = false;
    std::vector<ProxySetting> writes_;
    std::function<void(const ProxySetting&)> hook_;
    std::function<void()> query_hook_;
};

// GNOME's org.gnome.system.proxy: manual mode with the server for http and https while on. The
// user's own setting (the mode and the http and https hosts and ports) is remembered when
// switching on and put back when switching off; with nothing remembered, switching off undoes only
// a setting that names our server. Fails (and the switch logs it) when the schema is not installed.
class GSettingsBackend : public ProxyBackend {
  public:
    std::string_view name() const override { return "gsettings"; }
    std::expected<std::uint32_t, std::string> query_flags() override;
    std::expected<void, std::string> apply(const ProxySetting& setting) override;

    struct Values {
        std::string mode;
        std::string http_host;
        int http_port = 0;
        std::string https_host;
        int https_port = 0;
        bool operator==(const Values&) const = default;
    };

  private:
    std::mutex mutex_;             // GSettings writes from the engine, stop and main threads
    std::optional<Values> saved_;  // the user's setting while ours is in force
};

// WinINet on Windows, GSettings elsewhere.
std::shared_ptr<ProxyBackend> default_proxy_backend();

}  // namespace velmorastride::win
