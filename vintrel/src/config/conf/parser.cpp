#include "config/conf/parser.h"

#include "config/text.h"
#include "option/option.h"

#include <cstdlib>

namespace vintrel::config::conf {

namespace {

// A "#" starts a comment that runs to the next "*" (kept) or to the end of the line.
std::string strip_comment(std::string line) {
    const auto hash = line.find('#');
    if (hash == std::string::npos) return line;
    const auto star = line.find('*', hash);
    line.erase(hash, star == std::string::npos ? std::string::npos : star - hash);
    return line;
}

// "[ name]" -> "name"; blanks before "]" stay part of the name, so "[Proxy ]" is not [Proxy].
std::optional<std::string> section_header(std::string_view line) {
    line = trim_unicode(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    line.remove_prefix(1);
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!trim_unicode(line.substr(close + 1)).empty()) return std::nullopt;
    return std::string(trim_unicode_start(line.substr(0, close)));
}

// Exactly two parts when split at every "=" ([Env], [General], [Host] lines and parameters).
std::optional<std::pair<std::string, std::string>> key_value(std::string_view text) {
    auto parts = split_trimmed(text, '=');
    if (parts.size() != 2) return std::nullopt;
    return std::pair{std::move(parts[0]), std::move(parts[1])};
}

// A parameter inside a [Proxy] or [Proxy Group] line: two non-empty parts.
std::optional<std::pair<std::string, std::string>> parameter(std::string_view item) {
    auto kv = key_value(item);
    if (!kv || kv->first.empty() || kv->second.empty()) return std::nullopt;
    return kv;
}

// [Proxy] and [Proxy Group] lines: the name is everything before the first "=".
std::optional<std::pair<std::string, std::string>> named_line(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(trim_unicode(line.substr(0, eq))), std::string(trim_unicode(line.substr(eq + 1)))};
}

bool switch_on(std::string_view v) { return v == "true"; }

std::optional<std::string> text_unless_empty(const std::string& v) {
    if (v.empty()) return std::nullopt;
    return v;
}

void apply_env(const std::vector<ConfLine>& lines) {
    for (const auto& line : conf_section_lines("Env", lines)) {
        auto kv = key_value(line);
        if (!kv) continue;
        // The OS refuses an empty name or a NUL (it would also silently cut the text): skip the line.
        const auto& [name, value] = *kv;
        if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

void apply_general(ConfGeneral& g, const std::string& key, const std::string& value) {
    if (key == "tun") {
        auto items = conf_split_list(value);
        if (!items) return;
        if (items->size() == 1) {
            g.tun_auto = (*items)[0] == "auto";
        } else if (items->size() == 5) {
            const auto& it = *items;
            g.tun = ConfTun{it[0], it[1], it[2], it[3], parse_i32(it[4])};
        }
    } else if (key == "tun-fd") {
        g.tun_fd = parse_i32(value);
    } else if (key == "loglevel") {
        g.loglevel = value;
    } else if (key == "logoutput") {
        g.logoutput = value;
    } else if (key == "dns-server") {
        g.dns_server = conf_split_list(value);
    } else if (key == "dns-interface") {
        g.dns_interface = text_unless_empty(value);
    } else if (key == "always-real-ip") {
        g.always_real_ip = conf_split_list(value);
    } else if (key == "always-fake-ip") {
        g.always_fake_ip = conf_split_list(value);
    } else if (key == "interface" || key == "http-interface") {
        g.http_interface = text_unless_empty(value);
    } else if (key == "port" || key == "http-port") {
        g.http_port = parse_u16(value);
    } else if (key == "socks-interface") {
        g.socks_interface = text_unless_empty(value);
    } else if (key == "socks-port") {
        g.socks_port = parse_u16(value);
    } else if (key == "api-interface") {
        g.api_interface = text_unless_empty(value);
    } else if (key == "api-port") {
        g.api_port = parse_u16(value);
    } else if (key == "routing-domain-resolve") {
        g.routing_domain_resolve = switch_on(value);
    }
}

void apply_proxy_parameter(ConfProxy& p, const std::string& key, const std::string& value) {
    if (key == "encrypt-method") {
        p.encrypt_method = value;
    } else if (key == "password") {
        p.password = value;
    } else if (key == "username") {
        p.username = value;
    } else if (key == "prefix") {
        p.prefix = value;
    } else if (key == "obfs") {
        p.obfs = value;
    } else if (key == "obfs-host") {
        p.obfs_host = value;
    } else if (key == "obfs-path") {
        p.obfs_path = value;
    } else if (key == "ws") {
        p.ws = switch_on(value);
    } else if (key == "ws-path") {
        p.ws_path = value;
    } else if (key == "ws-host") {
        p.ws_host = value;
    } else if (key == "tls") {
        p.tls = switch_on(value);
    } else if (key == "sni") {
        p.sni = value;
    } else if (key == "tls-cert") {
        p.tls_cert = value;
    } else if (key == "tls-insecure") {
        p.tls_insecure = switch_on(value);
    } else if (key == "amux") {
        p.amux = switch_on(value);
    } else if (key == "amux-max") {
        p.amux_max = parse_i32(value);
    } else if (key == "amux-con") {
        p.amux_con = parse_i32(value);
    } else if (key == "amux-max-recv") {
        p.amux_max_recv = parse_u64(value);
    } else if (key == "amux-max-lifetime") {
        p.amux_max_lifetime = parse_u64(value);
    } else if (key == "quic") {
        p.quic = switch_on(value);
    } else if (key == "interface") {
        p.interface = value;
    }
}

std::optional<ConfProxy> read_proxy(const std::string& line) {
    auto named = named_line(line);
    if (!named) return std::nullopt;
    auto items = conf_split_list(named->second);
    if (!items) return std::nullopt;
    ConfProxy p = conf_proxy_defaults();
    p.name = std::move(named->first);
    p.protocol = (*items)[0];
    for (const auto& item : *items)
        if (auto kv = parameter(item)) apply_proxy_parameter(p, kv->first, kv->second);
    if (p.protocol == "direct" || p.protocol == "drop") return p;
    if (p.protocol == "reject") {
        p.protocol = "drop";
        return p;
    }
    if (items->size() < 3) return std::nullopt;
    auto port = parse_u16((*items)[2]);
    if (!port) return std::nullopt;
    p.address = (*items)[1];
    p.port = port;
    if (p.protocol == "ss") p.protocol = "shadowsocks";
    return p;
}

void apply_group_parameter(ConfProxyGroup& g, const std::string& key, const std::string& value) {
    static const std::pair<const char*, std::optional<std::int32_t> ConfProxyGroup::*> numbers[] = {
        {"delay-base", &ConfProxyGroup::delay_base},
        {"cache-size", &ConfProxyGroup::cache_size},
        {"cache-timeout", &ConfProxyGroup::cache_timeout},
        {"fail-timeout", &ConfProxyGroup::fail_timeout},
        {"check-interval", &ConfProxyGroup::check_interval},
        {"health-check-timeout", &ConfProxyGroup::health_check_timeout},
        {"health-check-delay", &ConfProxyGroup::health_check_delay},
        {"health-check-active", &ConfProxyGroup::health_check_active},
    };
    if (key == "method") {
        g.method = value;
    } else if (key == "last-resort") {
        g.last_resort = value;
    } else if (key == "failover") {
        g.failover = switch_on(value);
    } else if (key == "health-check") {
        g.health_check = switch_on(value);
    } else if (key == "fallback-cache") {
        g.fallback_cache = switch_on(value);
    } else {
        for (const auto& [name, field] : numbers)
            if (key == name) g.*field = parse_i32(value);
    }
}

std::optional<ConfProxyGroup> read_group(const std::string& line) {
    auto named = named_line(line);
    if (!named) return std::nullopt;
    auto items = conf_split_list(named->second);
    if (!items) return std::nullopt;
    ConfProxyGroup g;
    g.name = std::move(named->first);
    g.protocol = (*items)[0];
    for (std::size_t i = 1; i < items->size(); ++i) {
        const auto& item = (*items)[i];
        if (item.find('=') == std::string::npos)
            g.actors.push_back(item);
        else if (auto kv = parameter(item))
            apply_group_parameter(g, kv->first, kv->second);
    }
    if (g.actors.empty()) return std::nullopt;
    if (g.protocol == "url-test") {
        g.protocol = "failover";
        g.failover = false;
    } else if (g.protocol == "fallback") {
        g.protocol = "failover";
    }
    return g;
}

std::optional<ConfRule> read_rule(const std::string& line) {
    static constexpr std::string_view filtered[] = {"DOMAIN",  "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                    "IP-CIDR", "GEOIP",         "EXTERNAL",
                                                    "PORT-RANGE", "NETWORK",   "INBOUND-TAG"};
    auto items = conf_split_list(line);
    if (!items || items->size() < 2) return std::nullopt;
    const auto& it = *items;
    if (it[0] == "FINAL") return ConfRule{"FINAL", std::nullopt, it[1]};
    if (it.size() < 3) return std::nullopt;
    ConfRule r{it[0], std::nullopt, it[2]};
    if (std::find(std::begin(filtered), std::end(filtered), it[0]) != std::end(filtered)) r.filter = it[1];
    return r;
}

}  // namespace

std::optional<std::vector<std::string>> conf_split_list(std::string_view text) {
    std::vector<std::string> items;
    for (auto& piece : split_trimmed(text, ','))
        if (!piece.empty()) items.push_back(std::move(piece));
    if (items.empty()) return std::nullopt;
    return items;
}

std::vector<std::string> conf_section_lines(std::string_view section, const std::vector<ConfLine>& lines) {
    std::vector<std::string> out;
    std::string current;
    for (const auto& raw : lines) {
        if (!raw) continue;
        // Trimmed once, before the comment goes; what the comment leaves is not trimmed again.
        auto line = strip_comment(std::string(trim_unicode(*raw)));
        if (auto name = section_header(line)) {
            current = std::move(*name);
            continue;
        }
        if (current == section && !line.empty()) out.push_back(std::move(line));
    }
    return out;
}

ConfProxy conf_proxy_defaults() {
    ConfProxy p;
    p.encrypt_method = "chacha20-ietf-poly1305";
    p.amux_max = 8;
    p.amux_con = 2;
    p.amux_max_recv = 0;
    p.amux_max_lifetime = 0;
    p.interface = option::unspecified_bind_addr().ip.to_string();
    return p;
}

ConfConfig conf_from_lines(const std::vector<ConfLine>& lines) {
    // [Env] first: option reads caused by the later sections (bind address, asset folder) see it.
    apply_env(lines);

    ConfConfig c;
    for (const auto& line : conf_section_lines("General", lines))
        if (auto kv = key_value(line)) apply_general(c.general, kv->first, kv->second);
    for (const auto& line : conf_section_lines("Proxy", lines))
        if (auto p = read_proxy(line)) c.proxies.push_back(std::move(*p));
    for (const auto& line : conf_section_lines("Proxy Group", lines))
        if (auto g = read_group(line)) c.proxy_groups.push_back(std::move(*g));
    for (const auto& line : conf_section_lines("Rule", lines))
        if (auto r = read_rule(line)) c.rules.push_back(std::move(*r));
    for (const auto& line : conf_section_lines("Host", lines)) {
        auto kv = key_value(line);
        if (!kv) continue;
        c.hosts[kv->first] = split_trimmed(kv->second, ',');
    }
    return c;
}

}  // namespace vintrel::config::conf
