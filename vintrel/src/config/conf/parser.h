// The conf text format: [Section] headers, "key = value" lines, comma lists and "#" comments.
// Parsing judges syntax only: a line or item it cannot read is skipped, with a note that names its
// line and says why; nothing fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::config::conf {

struct ConfTun {
    std::string name;
    std::string address;
    std::string netmask;
    std::string gateway;
    std::optional<std::int32_t> mtu;

    friend bool operator==(const ConfTun&, const ConfTun&) = default;
};

struct ConfGeneral {
    std::optional<ConfTun> tun;
    std::optional<bool> tun_auto;
    std::optional<std::int32_t> tun_fd;
    std::optional<std::string> loglevel;
    std::optional<std::string> logoutput;
    std::optional<std::vector<std::string>> dns_server;
    std::optional<std::string> dns_interface;
    std::optional<std::vector<std::string>> always_real_ip;
    std::optional<std::vector<std::string>> always_fake_ip;
    std::optional<std::string> http_interface;
    std::optional<std::uint16_t> http_port;
    std::optional<std::string> socks_interface;
    std::optional<std::uint16_t> socks_port;
    std::optional<std::string> api_interface;
    std::optional<std::uint16_t> api_port;
    std::optional<bool> routing_domain_resolve;

    friend bool operator==(const ConfGeneral&, const ConfGeneral&) = default;
};

// One [Proxy] line. Numbers are optional because a malformed value unsets them, which is not the
// same as keeping the default.
struct ConfProxy {
    std::string name;
    std::string protocol;
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::optional<std::string> encrypt_method;
    std::optional<std::string> password;
    std::optional<std::string> username;
    std::optional<std::string> prefix;
    std::optional<std::string> obfs;
    std::optional<std::string> obfs_host;
    std::optional<std::string> obfs_path;
    bool ws = false;
    std::optional<std::string> ws_path;
    std::optional<std::string> ws_host;
    bool tls = false;
    std::optional<std::string> sni;
    std::optional<std::string> tls_cert;
    bool tls_insecure = false;
    bool amux = false;
    std::optional<std::int32_t> amux_max;
    std::optional<std::int32_t> amux_con;
    std::optional<std::uint64_t> amux_max_recv;
    std::optional<std::uint64_t> amux_max_lifetime;
    bool quic = false;
    std::optional<std::string> interface;

    friend bool operator==(const ConfProxy&, const ConfProxy&) = default;
};

// One [Proxy Group] line; the conversion gives unset parameters their defaults.
struct ConfProxyGroup {
    std::string name;
    std::string protocol;
    std::vector<std::string> actors;
    std::optional<std::string> method;
    std::optional<bool> failover;
    std::optional<bool> health_check;
    std::optional<bool> fallback_cache;
    std::optional<std::string> last_resort;
    std::optional<std::int32_t> delay_base;
    std::optional<std::int32_t> cache_size;
    std::optional<std::int32_t> cache_timeout;
    std::optional<std::int32_t> fail_timeout;
    std::optional<std::int32_t> check_interval;
    std::optional<std::int32_t> health_check_timeout;
    std::optional<std::int32_t> health_check_delay;
    std::optional<std::int32_t> health_check_active;

    friend bool operator==(const ConfProxyGroup&, const ConfProxyGroup&) = default;
};

struct ConfRule {
    std::string type;
    std::optional<std::string> filter;
    std::string target;

    friend bool operator==(const ConfRule&, const ConfRule&) = default;
};

// Something the reading passed over or could not use, at a line of the text (from 1).
struct ConfNote {
    std::size_t line = 0;
    std::string text;

    friend bool operator==(const ConfNote&, const ConfNote&) = default;
};

// The notes of one reading. Past kMax only their number is kept: a text of a million bad items
// costs no million notes.
struct ConfNotes {
    static constexpr std::size_t kMax = 64;
    std::vector<ConfNote> kept;  // in the order made
    std::size_t more = 0;        // made past kMax

    bool full() const { return kept.size() >= kMax; }
    void add(std::size_t line, std::string text);
};

// A text of the configuration as a note quotes it: its first 60 bytes or so, cut at a character.
std::string_view clip(std::string_view text);

struct ConfConfig {
    ConfGeneral general;
    std::vector<ConfProxy> proxies;
    std::vector<ConfProxyGroup> proxy_groups;
    std::vector<ConfRule> rules;
    std::map<std::string, std::vector<std::string>> hosts;
    // Section by section, each in line order. The conversion adds its own, for which it takes the line of each proxy,
    // group and rule record from the lists below (empty for records not read from lines).
    ConfNotes notes;
    std::vector<std::size_t> proxy_lines;
    std::vector<std::size_t> group_lines;
    std::vector<std::size_t> rule_lines;
};

// One input line without its line end; nullopt for a line that was not valid UTF-8.
using ConfLine = std::optional<std::string>;

// Reads every section; applies [Env] to the process environment before anything else.
ConfConfig conf_from_lines(const std::vector<ConfLine>& lines);

// The content lines of `section`, from every place it occurs, comments removed.
std::vector<std::string> conf_section_lines(std::string_view section,
                                            const std::vector<ConfLine>& lines);
// The same for several sections in one reading of the lines, in the order of `sections`.
std::vector<std::vector<std::string>> conf_sections_lines(
    std::span<const std::string_view> sections, const std::vector<ConfLine>& lines);

// Split at ",", trim, drop empty pieces; nullopt when nothing is left.
std::optional<std::vector<std::string>> conf_split_list(std::string_view text);

ConfProxy conf_proxy_defaults();

}  // namespace vintrel::config::conf
