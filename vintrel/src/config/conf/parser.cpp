#include "config/conf/parser.h"

#include <fmt/format.h>

#include <cstdlib>
#include <algorithm>
#include <initializer_list>
#include <span>

#include "config/defaults.h"
#include "config/text.h"
#include "option/option.h"

namespace vintrel::config::conf {

namespace {

// Where a note about the line being read goes. The text is formatted only when it is kept.
struct Note {
    ConfNotes& notes;
    std::size_t line;
    template <class... A>
    void operator()(fmt::format_string<A...> text, A&&... args) const {
        if (notes.full()) {
            ++notes.more;
            return;
        }
        notes.add(line, fmt::format(text, std::forward<A>(args)...));
    }
};

// Content lines of a section with their line numbers.
using NumberedLines = std::vector<std::pair<std::size_t, std::string>>;

// A switch reads "true" as on and anything else as off; anything but "false" is then worth a note.
void check_switch(std::string_view key, std::string_view value, const Note& note) {
    if (value != "true" && value != "false")
        note("{} \"{}\" is neither true nor false; taken as false", clip(key), clip(value));
}

// The line trimmed once, then without its comment: a "#" starts one that runs to the next "*"
// (kept) or to the end of the line; what the comment leaves is not trimmed again. Only a line
// with a comment is copied, into `scratch`.
std::string_view line_content(std::string_view raw, std::string& scratch) {
    const auto line = trim_unicode(raw);
    const auto hash = line.find('#');
    if (hash == std::string_view::npos) return line;
    const auto star = line.find('*', hash);
    scratch.assign(line.substr(0, hash));
    if (star != std::string_view::npos) scratch.append(line.substr(star));
    return scratch;
}

// Calls `take` with each trimmed, non-empty item of a comma list, in order, until it returns
// false; nothing is copied, so a caller that needs three items reads no further than those.
template <class Take>
void for_each_list_item(std::string_view text, Take take) {
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(',', start);
        const auto piece = trim_unicode(text.substr(
            start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (!piece.empty() && !take(piece)) return;
        if (pos == std::string_view::npos) return;
        start = pos + 1;
    }
}

// At most `n` items of a comma list.
std::vector<std::string_view> first_list_items(std::string_view text, std::size_t n) {
    std::vector<std::string_view> items;
    for_each_list_item(text, [&](std::string_view item) {
        items.push_back(item);
        return items.size() < n;
    });
    return items;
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

// Exactly two parts when split at every "=" ([Env], [General], [Host] lines and parameters): one
// "=" and no second one.
std::optional<std::pair<std::string, std::string>> key_value(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || text.find('=', eq + 1) != std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(trim_unicode(text.substr(0, eq))),
                     std::string(trim_unicode(text.substr(eq + 1)))};
}

// A parameter inside a [Proxy] or [Proxy Group] line: two non-empty parts.
std::optional<std::pair<std::string, std::string>> parameter(std::string_view item) {
    auto kv = key_value(item);
    if (!kv || kv->first.empty() || kv->second.empty()) return std::nullopt;
    return kv;
}

// [Proxy] and [Proxy Group] lines: the name is everything before the first "=".
std::optional<std::pair<std::string_view, std::string_view>> named_line(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{trim_unicode(line.substr(0, eq)), trim_unicode(line.substr(eq + 1))};
}

bool switch_on(std::string_view v) {
    return v == "true";
}

std::optional<std::string> text_unless_empty(const std::string& v) {
    if (v.empty()) return std::nullopt;
    return v;
}

void apply_env(const NumberedLines& lines, ConfNotes& notes) {
    for (const auto& [number, line] : lines) {
        const Note note{notes, number};
        auto kv = key_value(line);
        if (!kv) {
            note("[Env] needs NAME = VALUE, with one \"=\"; line ignored");
            continue;
        }
        // The OS refuses an empty name or a NUL (it would also silently cut the text): skip the
        // line.
        const auto& [name, value] = *kv;
        if (name.empty() || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            note("[Env] needs a variable name, and no NUL; line ignored");
            continue;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

std::optional<std::uint16_t> port_of(std::string_view key, const std::string& value,
                                     const Note& note) {
    auto port = parse_u16(value);
    if (!port)
        note("{} \"{}\" is not a port number (0 to 65535); left unset", clip(key), clip(value));
    return port;
}

void apply_general(ConfGeneral& g, const std::string& key, const std::string& value,
                   const Note& note) {
    if (key == "tun") {
        // One item or five; a sixth says it is neither.
        const auto it = first_list_items(value, 6);
        if (it.size() == 1) {
            g.tun_auto = it[0] == "auto";
        } else if (it.size() == 5) {
            g.tun = ConfTun{std::string(it[0]), std::string(it[1]), std::string(it[2]),
                            std::string(it[3]), parse_i32(it[4])};
            if (!g.tun->mtu) note("tun mtu \"{}\" is not a number; left unset", clip(it[4]));
        } else {
            note("tun needs \"auto\" or five items; line ignored");
        }
    } else if (key == "tun-fd") {
        g.tun_fd = parse_i32(value);
        if (!g.tun_fd) note("tun-fd \"{}\" is not a number; left unset", clip(value));
    } else if (key == "loglevel") {
        g.loglevel = value;
        static constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warn", "error"};
        if (std::find(std::begin(kLevels), std::end(kLevels), value) == std::end(kLevels))
            note("unknown log level \"{}\"; warn is used", clip(value));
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
        g.http_port = port_of(key, value, note);
    } else if (key == "socks-interface") {
        g.socks_interface = text_unless_empty(value);
    } else if (key == "socks-port") {
        g.socks_port = port_of(key, value, note);
    } else if (key == "api-interface") {
        g.api_interface = text_unless_empty(value);
    } else if (key == "api-port") {
        g.api_port = port_of(key, value, note);
    } else if (key == "routing-domain-resolve") {
        g.routing_domain_resolve = switch_on(value);
        check_switch(key, value, note);
    } else {
        note("unknown key \"{}\" in [General]; line ignored", clip(key));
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

// The readers of a parameter's value by kind; a value of the wrong kind is noted.
struct ValueReaders {
    const std::string& key;
    const Note& note;

    auto switch_() const {
        return [this](const std::string& v) {
            check_switch(key, v, note);
            return switch_on(v);
        };
    }
    template <class Parse>
    auto number(Parse parse) const {
        return [this, parse](const std::string& v) {
            auto n = parse(v);
            if (!n) note("{} \"{}\" is not a number; left unset", clip(key), clip(v));
            return n;
        };
    }
};

void note_unknown_parameter(const std::string& key, const Note& note) {
    note("unknown parameter \"{}\"; ignored", clip(key));
}

// One item of a [Proxy] or [Proxy Group] line that holds "=": a parameter, or a note why not.
template <class Apply>
void read_parameter(std::string_view item, const Note& note, Apply apply) {
    auto kv = parameter(item);
    if (!kv) {
        note("parameter \"{}\" is not KEY=VALUE; ignored", clip(item));
        return;
    }
    if (!apply(kv->first, kv->second)) note_unknown_parameter(kv->first, note);
}

bool apply_proxy_parameter(ConfProxy& p, const std::string& key, const std::string& value,
                           const Note& note) {
    using Text = std::optional<std::string>;
    using P = ConfProxy;
    const ValueReaders read{key, note};
    return set_by_key<P, Text>(p,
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
                               key, value, read.switch_()) ||
           set_by_key<P, std::optional<std::int32_t>>(
               p, {{"amux-max", &P::amux_max}, {"amux-con", &P::amux_con}}, key, value,
               read.number(parse_i32)) ||
           set_by_key<P, std::optional<std::uint64_t>>(
               p,
               {{"amux-max-recv", &P::amux_max_recv}, {"amux-max-lifetime", &P::amux_max_lifetime}},
               key, value, read.number(parse_u64));
}

bool without_address(std::string_view protocol) {
    return protocol == "direct" || protocol == "drop" || protocol == "reject";
}

std::optional<ConfProxy> read_proxy(std::string_view line, const Note& note) {
    auto named = named_line(line);
    if (!named) {
        note("[Proxy] needs NAME = PROTOCOL, ...; line ignored");
        return std::nullopt;
    }
    ConfProxy p = conf_proxy_defaults();
    p.name = std::string(named->first);
    // Protocol, address and port are the first three items; every item may be a parameter.
    std::string_view head[3];
    std::size_t count = 0;
    for_each_list_item(named->second, [&](std::string_view item) {
        if (count < 3) head[count] = item;
        const std::size_t heads = without_address(head[0]) ? 1 : 3;
        if (item.find('=') != std::string_view::npos) {
            read_parameter(item, note, [&](const std::string& k, const std::string& v) {
                return apply_proxy_parameter(p, k, v, note);
            });
        } else if (count >= heads) {
            note("item \"{}\" is not KEY=VALUE; ignored", clip(item));
        }
        ++count;
        return true;
    });
    if (count == 0) {
        note("proxy \"{}\" has no protocol; line ignored", clip(p.name));
        return std::nullopt;
    }
    p.protocol = std::string(head[0]);
    if (p.protocol == "direct" || p.protocol == "drop") return p;
    if (p.protocol == "reject") {
        p.protocol = "drop";
        return p;
    }
    if (count < 3) {
        // The protocols that give an outbound with an address; any other one gives none.
        static constexpr std::string_view kAddressed[] = {"socks",       "redirect", "ss",
                                                          "shadowsocks", "trojan",   "vmess"};
        if (std::find(std::begin(kAddressed), std::end(kAddressed), p.protocol) ==
            std::end(kAddressed))
            note("unknown protocol \"{}\"; line ignored", clip(p.protocol));
        else
            note("proxy \"{}\" needs an address and a port after \"{}\"; line ignored",
                 clip(p.name), clip(p.protocol));
        return std::nullopt;
    }
    auto port = parse_u16(head[2]);
    if (!port) {
        note("port \"{}\" is not a port number (0 to 65535); line ignored", clip(head[2]));
        return std::nullopt;
    }
    p.address = std::string(head[1]);
    p.port = port;
    if (p.protocol == "ss") p.protocol = "shadowsocks";
    return p;
}

bool apply_group_parameter(ConfProxyGroup& g, const std::string& key, const std::string& value,
                           const Note& note) {
    using G = ConfProxyGroup;
    const ValueReaders read{key, note};
    return set_by_key<G, std::optional<std::string>>(
               g, {{"method", &G::method}, {"last-resort", &G::last_resort}}, key, value,
               as_text) ||
           set_by_key<G, std::optional<bool>>(g,
                                              {{"failover", &G::failover},
                                               {"health-check", &G::health_check},
                                               {"fallback-cache", &G::fallback_cache}},
                                              key, value, read.switch_()) ||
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
               key, value, read.number(parse_i32));
}

std::optional<ConfProxyGroup> read_group(std::string_view line, const Note& note) {
    auto named = named_line(line);
    if (!named) {
        note("[Proxy Group] needs NAME = PROTOCOL, MEMBER, ...; line ignored");
        return std::nullopt;
    }
    ConfProxyGroup g;
    g.name = std::string(named->first);
    std::size_t count = 0;
    for_each_list_item(named->second, [&](std::string_view item) {
        if (count++ == 0) {
            g.protocol = std::string(item);
        } else if (item.find('=') == std::string_view::npos) {
            g.actors.emplace_back(item);
        } else {
            read_parameter(item, note, [&](const std::string& k, const std::string& v) {
                return apply_group_parameter(g, k, v, note);
            });
        }
        return true;
    });
    if (g.actors.empty()) {
        note("group \"{}\" has no members; line ignored", clip(g.name));
        return std::nullopt;
    }
    if (g.protocol == "url-test") {
        g.protocol = "failover";
        g.failover = false;
    } else if (g.protocol == "fallback") {
        g.protocol = "failover";
    }
    return g;
}

std::optional<ConfRule> read_rule(std::string_view line, const Note& note) {
    static constexpr std::string_view filtered[] = {"DOMAIN",     "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                    "IP-CIDR",    "GEOIP",         "EXTERNAL",
                                                    "PORT-RANGE", "NETWORK",       "INBOUND-TAG"};
    // A rule uses its first three items at most; the rest of the line is not looked at.
    const auto it = first_list_items(line, 3);
    const auto too_short = [&] {
        note("a rule needs TYPE, VALUE, OUTBOUND (or FINAL, OUTBOUND); line ignored");
        return std::nullopt;
    };
    if (it.size() < 2) return too_short();
    if (it[0] == "FINAL") return ConfRule{"FINAL", std::nullopt, std::string(it[1])};
    if (it.size() < 3) return too_short();
    ConfRule r{std::string(it[0]), std::nullopt, std::string(it[2])};
    if (std::find(std::begin(filtered), std::end(filtered), it[0]) != std::end(filtered))
        r.filter = std::string(it[1]);
    return r;
}

}  // namespace

std::string_view clip(std::string_view text) {
    constexpr std::size_t kMax = 60;
    if (text.size() <= kMax) return text;
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void ConfNotes::add(std::size_t line, std::string text) {
    if (full()) {
        ++more;
        return;
    }
    // The user's own bytes stand in the text: no control byte reaches the log as it is.
    kept.push_back({line, printable(text)});
}

std::optional<std::vector<std::string>> conf_split_list(std::string_view text) {
    std::vector<std::string> items;
    for_each_list_item(text, [&](std::string_view item) {
        items.emplace_back(item);
        return true;
    });
    if (items.empty()) return std::nullopt;
    return items;
}

namespace {

// The lines of each of `sections`, numbered, in one reading of `lines`. With `notes`, a header of a
// section that is not read and a line outside every section are noted, once each.
std::vector<NumberedLines> numbered_sections(std::span<const std::string_view> sections,
                                             const std::vector<ConfLine>& lines, ConfNotes* notes) {
    std::vector<NumberedLines> out(sections.size());
    // The lines of the section we are in, when it is wanted; lines before any header belong to
    // the section with the empty name.
    auto wanted = [&](std::string_view name) -> NumberedLines* {
        const auto at = std::find(sections.begin(), sections.end(), name);
        return at == sections.end() ? nullptr
                                    : &out[static_cast<std::size_t>(at - sections.begin())];
    };
    auto* current = wanted("");
    bool before_any_header = true;
    std::string scratch;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        const auto& raw = lines[i];
        if (!raw) {
            if (notes) Note{*notes, number}("not valid UTF-8; line ignored");
            continue;
        }
        const auto line = line_content(*raw, scratch);
        if (auto name = section_header(line)) {
            current = wanted(*name);
            before_any_header = false;
            if (!current && notes)
                Note{*notes, number}("unknown section [{}]; its lines are ignored", clip(*name));
            continue;
        }
        if (line.empty()) continue;
        if (current) {
            current->emplace_back(number, std::string(line));
        } else if (before_any_header && notes) {
            Note{*notes, number}("not in any section; line ignored");
        }
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> conf_sections_lines(
    std::span<const std::string_view> sections, const std::vector<ConfLine>& lines) {
    std::vector<std::vector<std::string>> out;
    for (auto& section : numbered_sections(sections, lines, nullptr)) {
        auto& texts = out.emplace_back();
        for (auto& [number, text] : section) texts.push_back(std::move(text));
    }
    return out;
}

std::vector<std::string> conf_section_lines(std::string_view section,
                                            const std::vector<ConfLine>& lines) {
    const std::string_view one[] = {section};
    return std::move(conf_sections_lines(one, lines).front());
}

ConfProxy conf_proxy_defaults() {
    ConfProxy p;
    p.encrypt_method = std::string(defaults::kCipher);
    p.amux_max = static_cast<std::int32_t>(defaults::kAmuxMaxAccepts);
    p.amux_con = static_cast<std::int32_t>(defaults::kAmuxConcurrency);
    p.amux_max_recv = 0;
    p.amux_max_lifetime = 0;
    p.interface = option::unspecified_bind_addr().ip.to_string();
    return p;
}

ConfConfig conf_from_lines(const std::vector<ConfLine>& lines) {
    // The input is read once; each section's lines are then read once each.
    static constexpr std::string_view kSections[] = {"Env",         "General", "Proxy",
                                                     "Proxy Group", "Rule",    "Host"};
    ConfConfig c;
    auto sections = numbered_sections(kSections, lines, &c.notes);
    // [Env] first: option reads caused by the later sections (bind address, asset folder) see it.
    apply_env(sections[0], c.notes);

    for (const auto& [number, line] : sections[1]) {
        const Note note{c.notes, number};
        if (auto kv = key_value(line))
            apply_general(c.general, kv->first, kv->second, note);
        else
            note("[General] needs KEY = VALUE, with one \"=\"; line ignored");
    }
    for (const auto& [number, line] : sections[2]) {
        if (auto p = read_proxy(line, Note{c.notes, number})) {
            c.proxies.push_back(std::move(*p));
            c.proxy_lines.push_back(number);
        }
    }
    for (const auto& [number, line] : sections[3]) {
        if (auto g = read_group(line, Note{c.notes, number})) {
            c.proxy_groups.push_back(std::move(*g));
            c.group_lines.push_back(number);
        }
    }
    for (const auto& [number, line] : sections[4]) {
        if (auto r = read_rule(line, Note{c.notes, number})) {
            c.rules.push_back(std::move(*r));
            c.rule_lines.push_back(number);
        }
    }
    for (const auto& [number, line] : sections[5]) {
        auto kv = key_value(line);
        if (!kv) {
            Note{c.notes, number}("[Host] needs NAME = ADDRESS, ...; line ignored");
            continue;
        }
        c.hosts[kv->first] = split_trimmed(kv->second, ',');
    }
    return c;
}

}  // namespace vintrel::config::conf
