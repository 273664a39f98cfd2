#include "config/conf/parser.h"

#include <cstdlib>
#include <initializer_list>

#include "config/text.h"
#include "option/option.h"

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
    return std::pair{std::string(trim_unicode(line.substr(0, eq))),
                     std::string(trim_unicode(line.substr(eq + 1)))};
}

bool switch_on(std::string_view v) {
    return v == "true";
}

std::optional<std::string> text_unless_empty(const std::string& v) {
    if (v.empty()) return std::nullopt;
    return v;
}

void apply_env(const std::vector<ConfLine>& lines) {
    for (const auto& line : conf_section_lines("Env", lines)) {
        auto kv = key_value(line);
        if (!kv) continue;
        // The OS refuses an empty name or a NUL (it would also silently cut the text): skip the
        // line.
        const auto& [name, value] = *kv;
        if (name.empty() || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            continue;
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

// Parameter keys and the fields they set, by kind of value.
template <class Record, class Field>
using KeyTable = std::initializer_list<std::pair<std::string_view, Field Record::*>>;

template <class Record, class Field, class Convert>
bool set_by_key(Record& r, KeyTable<Record, Field> table, std::string_view key,
                const std::string& value, Convert convert) {
    for (const auto& [name, field] : table) {
        if (key != name) continue;
        r.*field = convert(value);
        return true;
    }
    return false;
}

std::string as_text(const std::string& v) {
    return v;
}

void apply_proxy_parameter(ConfProxy& p, const std::string& key, const std::string& value) {
    using Text = std::optional<std::string>;
    using P = ConfProxy;
    set_by_key<P, Text>(p,
                        {{"encrypt-method", &P::encrypt_method},
                         {"password", &P::password},
                         {"username", &P::username},
                         {"prefix", &P::prefix},
                         {"obfs", &P::obfs},
                         {"obfs-host", &P::obfs_host},
                         {"obfs-path", &P::obfs_path},
                         {"ws-path", &P::ws_path},
                         {"ws-host", &P::ws_host},
                         {"sni", &P::sni},
                         {"tls-cert", &P::tls_cert},
                         {"interface", &P::interface}},
                        key, value, as_text) ||
        set_by_key<P, bool>(p,
                            {{"ws", &P::ws},
                             {"tls", &P::tls},
                             {"tls-insecure", &P::tls_insecure},
                             {"amux", &P::amux},
                             {"quic", &P::quic}},
                            key, value, switch_on) ||
        set_by_key<P, std::optional<std::int32_t>>(
            p, {{"amux-max", &P::amux_max}, {"amux-con", &P::amux_con}}, key, value, parse_i32) ||
        set_by_key<P, std::optional<std::uint64_t>>(
            p, {{"amux-max-recv", &P::amux_max_recv}, {"amux-max-lifetime", &P::amux_max_lifetime}},
            key, value, parse_u64);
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
    using G = ConfProxyGroup;
    set_by_key<G, std::optional<std::string>>(
        g, {{"method", &G::method}, {"last-resort", &G::last_resort}}, key, value, as_text) ||
        set_by_key<G, std::optional<bool>>(g,
                                           {{"failover", &G::failover},
                                            {"health-check", &G::health_check},
                                            {"fallback-cache", &G::fallback_cache}},
                                           key, value, switch_on) ||
        set_by_key<G, std::optional<std::int32_t>>(
            g,
            {{"delay-base", &G::delay_base},
             {"cache-size", &G::cache_size},
             {"cache-timeout", &G::cache_timeout},
             {"fail-timeout", &G::fail_timeout},
             {"check-interval", &G::check_interval},
             {"health-check-timeout", &G::health_check_timeout},
             {"health-check-delay", &G::health_check_delay},
             {"health-check-active", &G::health_check_active}},
            key, value, parse_i32);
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
    static constexpr std::string_view filtered[] = {"DOMAIN",     "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                    "IP-CIDR",    "GEOIP",         "EXTERNAL",
                                                    "PORT-RANGE", "NETWORK",       "INBOUND-TAG"};
    auto items = conf_split_list(line);
    if (!items || items->size() < 2) return std::nullopt;
    const auto& it = *items;
    if (it[0] == "FINAL") return ConfRule{"FINAL", std::nullopt, it[1]};
    if (it.size() < 3) return std::nullopt;
    ConfRule r{it[0], std::nullopt, it[2]};
    if (std::find(std::begin(filtered), std::end(filtered), it[0]) != std::end(filtered))
        r.filter = it[1];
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

std::vector<std::string> conf_section_lines(std::string_view section,
                                            const std::vector<ConfLine>& lines) {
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
