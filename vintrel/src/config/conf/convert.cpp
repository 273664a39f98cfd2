/*
 * Turns a parsed conf record into the internal configuration: inbounds, a flat list of tagged
 * outbounds, a router, DNS settings and warnings. Proxies and groups are converted first, because
 * the rules are then checked against the finished outbound list and FINAL reorders it. One proxy
 * line may become several outbounds, a chain under the user's name plus its layers under derived
 * tags, which refer to each other by tag alone. An entry that cannot be converted adds nothing to
 * the result and becomes a note, so the conversion goes on to the end.
 */
#include "config/conf/convert.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/convert_common.h"
#include "config/defaults.h"
#include "config/settings.h"
#include "config/text.h"

namespace vintrel::config::conf {

namespace {

// Conf numbers are signed 32-bit; the message fields are unsigned with the same bits (-1 ->
// 2^32-1).
std::uint32_t as_u32(std::int32_t v) {
    return static_cast<std::uint32_t>(v);
}

// The fallback replaces only an absent value. A written 0 stays 0, and a written -1 becomes
// 4294967295, not the fallback.
std::uint32_t u32_or(const std::optional<std::int32_t>& v, std::uint32_t fallback) {
    return v ? as_u32(*v) : fallback;
}

std::vector<InternalInbound> convert_inbounds(const ConfGeneral& g) {
    std::vector<InternalInbound> inbounds;
    // Interface and port must both be set; one alone gives no inbound and no warning. A written
    // port 0 counts as set, since the test is on the optional and not on the number.
    if (g.http_interface && g.http_port)
        inbounds.push_back({"http", "http", *g.http_interface, *g.http_port, {}});
    if (g.socks_interface && g.socks_port)
        inbounds.push_back({"socks", "socks", *g.socks_interface, *g.socks_port, {}});

    // A one-item "tun" other than "auto" asks for a tun device without saying which: no inbound.
    const bool tun_wanted = g.tun_fd || (g.tun_auto && *g.tun_auto) || g.tun;
    if (tun_wanted) {
        settings::InternalTunInboundSettings s;
        for (const auto& ip : g.always_real_ip.value_or(std::vector<std::string>{}))
            s.add_fake_dns_exclude(ip);
        for (const auto& ip : g.always_fake_ip.value_or(std::vector<std::string>{}))
            s.add_fake_dns_include(ip);
        // The sources can be set together by separate lines, so the order here decides: a
        // descriptor wins over "auto", and "auto" wins over the five-item form.
        if (g.tun_fd) {
            s.set_fd(*g.tun_fd);
        } else if (g.tun_auto && *g.tun_auto) {
            s.set_auto_(true);
            s.set_fd(-1);
        } else {
            s.set_fd(-1);
            // g.tun must hold a value here: tun_wanted was true and both tests above failed, so it
            // is the only source left. A change to tun_wanted has to keep that true.
            s.set_name(g.tun->name);
            s.set_address(g.tun->address);
            s.set_gateway(g.tun->gateway);
            s.set_netmask(g.tun->netmask);
            // The parser leaves the mtu unset when the fifth item is not a number, and 1500 is
            // used then.
            s.set_mtu(g.tun->mtu.value_or(1500));
        }
        inbounds.push_back({"tun", "tun", "", 0, encode_settings(s)});
    }
    return inbounds;
}

std::string resolved_cert(const ConfProxy& p) {
    if (!p.tls_cert) return {};
    return asset_path(*p.tls_cert);
}

// Shared by the plain form and the obfs chain, so both carry the same address, port and cipher.
// Records from the parser already hold a default cipher; the fallback here serves records built in
// another way.
settings::InternalShadowsocksOutboundSettings shadowsocks_settings(const ConfProxy& p) {
    settings::InternalShadowsocksOutboundSettings s;
    s.set_address(p.address.value_or(""));
    s.set_port(p.port.value_or(0));
    s.set_method(p.encrypt_method.value_or(std::string(defaults::kCipher)));
    s.set_password(p.password.value_or(""));
    if (p.prefix) s.set_prefix(*p.prefix);
    return s;
}

// The list order is the layer order, and it is kept as given. The entries are tags, so the caller
// must also push an outbound for each one.
std::string chain_of(const std::vector<std::string>& actors) {
    settings::InternalChainOutboundSettings s;
    for (const auto& a : actors) s.add_actors(a);
    return encode_settings(s);
}

// With obfs, a proxy "a" becomes three outbounds: "a" (a chain), "a_obfs_xxx" and "a_ss_xxx". The
// user's name stays on the chain, so rules, groups and FINAL that name "a" reach the whole stack.
void add_shadowsocks(const ConfProxy& p, std::vector<InternalOutbound>& out) {
    if (!p.obfs) {
        out.push_back({p.name, "shadowsocks", encode_settings(shadowsocks_settings(p))});
        return;
    }
    const auto obfs_tag = p.name + "_obfs_xxx";
    const auto ss_tag = p.name + "_ss_xxx";
    settings::InternalObfsOutboundSettings obfs;
    obfs.set_method(*p.obfs);
    obfs.set_host(p.obfs_host.value_or(""));
    obfs.set_path(p.obfs_path.value_or("/"));
    // The chain goes in before its layers. Without FINAL the first outbound of the list is the
    // default, and for the first proxy that must be the full chain, not a bare layer.
    out.push_back({p.name, "chain", chain_of({obfs_tag, ss_tag})});
    out.push_back({obfs_tag, "obfs", encode_settings(obfs)});
    out.push_back({ss_tag, "shadowsocks", encode_settings(shadowsocks_settings(p))});
}

// Trojan and VMess: the protocol layer behind TLS, WebSocket, QUIC and the multiplexer as switched.
void add_layered(const ConfProxy& p, bool trojan, std::vector<InternalOutbound>& out) {
    const std::string& n = p.name;
    const std::string tls_tag = n + "_tls_xxx";
    const std::string ws_tag = n + "_ws_xxx";
    const std::string amux_tag = n + "_amux_xxx";
    const std::string quic_tag = n + "_quic_xxx";
    const std::string proto_tag = n + (trojan ? "_trojan_xxx" : "_vmess_xxx");
    const std::string address = p.address.value_or("");
    const std::uint32_t port = p.port.value_or(0);

    // The tag is a parameter because this layer stands either alone under the user's name or
    // inside a chain under proto_tag.
    auto proto_layer = [&](const std::string& tag) {
        // Behind the multiplexer the protocol layer rides its streams and dials nothing itself.
        const std::string addr = p.amux ? "" : address;
        const std::uint32_t prt = p.amux ? 0 : port;
        if (trojan) {
            settings::InternalTrojanOutboundSettings s;
            s.set_address(addr);
            s.set_port(prt);
            s.set_password(p.password.value_or(""));
            return InternalOutbound{tag, "trojan", encode_settings(s)};
        }
        settings::InternalVMessOutboundSettings s;
        s.set_address(addr);
        s.set_port(prt);
        s.set_uuid(p.username.value_or(""));
        s.set_security(p.encrypt_method.value_or(std::string(defaults::kCipher)));
        return InternalOutbound{tag, "vmess", encode_settings(s)};
    };

    // Plain VMess needs no chain and takes the user's name directly. Trojan is kept out of this
    // path because it gets a TLS or QUIC layer even when no switch is set.
    if (!trojan && !p.amux && !p.quic && !p.tls && !p.ws) {
        out.push_back(proto_layer(n));
        return;
    }

    auto tls_layer = [&] {
        settings::InternalTlsOutboundSettings s;
        s.set_server_name(p.sni.value_or(""));
        s.set_certificate(resolved_cert(p));
        s.set_insecure(p.tls_insecure);
        return InternalOutbound{tls_tag, "tls", encode_settings(s)};
    };
    auto ws_layer = [&] {
        settings::InternalWebSocketOutboundSettings s;
        s.set_path(p.ws_path.value_or("/"));
        // The Host header is added only when the line gave one; otherwise the header map stays
        // empty.
        if (p.ws_host) (*s.mutable_headers())["Host"] = *p.ws_host;
        return InternalOutbound{ws_tag, "ws", encode_settings(s)};
    };
    auto quic_layer = [&] {
        settings::InternalQuicOutboundSettings s;
        s.set_address(address);
        s.set_port(port);
        s.set_server_name(p.sni.value_or(""));
        s.set_certificate(resolved_cert(p));
        if (trojan) s.add_alpn("http/1.1");
        return InternalOutbound{quic_tag, "quic", encode_settings(s)};
    };

    // Trojan always sits behind TLS unless QUIC carries it; VMess only when asked.
    const bool with_tls = !p.quic && (trojan || p.tls);

    // The multiplexer takes over the dialling and names the layers below it as its own actors; the
    // outer chain holds only the multiplexer and the protocol. For Trojan "t" with ws, "t" chains
    // t_amux_xxx and t_trojan_xxx, while t_amux_xxx has the actors t_tls_xxx and t_ws_xxx.
    if (p.amux) {
        settings::InternalAMuxOutboundSettings s;
        s.set_address(address);
        s.set_port(port);
        // Name only the layers that exist: a missing actor would leave the multiplexer unbuilt.
        if (with_tls) s.add_actors(tls_tag);
        if (p.ws) s.add_actors(ws_tag);
        // A negative number is not rejected: -1 is passed on as 4294967295.
        s.set_max_accepts(as_u32(p.amux_max.value_or(0)));
        s.set_concurrency(as_u32(p.amux_con.value_or(0)));
        // These two limits are set for Trojan alone; for VMess, values written in the conf are not
        // carried over.
        if (trojan) {
            s.set_max_recv_bytes(p.amux_max_recv.value_or(0));
            s.set_max_lifetime(p.amux_max_lifetime.value_or(0));
        }
        out.push_back({n, "chain", chain_of({amux_tag, proto_tag})});
        out.push_back({amux_tag, "amux", encode_settings(s)});
        if (p.quic)
            out.push_back(quic_layer());
        else if (with_tls)
            out.push_back(tls_layer());
        if (p.ws) out.push_back(ws_layer());
        out.push_back(proto_layer(proto_tag));
        return;
    }
    // with_tls is false whenever quic is on, so no separate TLS layer is built: QUIC has TLS 1.3
    // built in.
    if (p.quic) {
        out.push_back({n, "chain", chain_of({quic_tag, proto_tag})});
        out.push_back(quic_layer());
        if (p.ws) out.push_back(ws_layer());
        out.push_back(proto_layer(proto_tag));
        return;
    }
    // The order runs from the transport inwards. Trojan "t" with ws gives t_tls_xxx, t_ws_xxx,
    // t_trojan_xxx; VMess "v" with only ws gives v_ws_xxx, v_vmess_xxx.
    std::vector<std::string> actors;
    if (with_tls) actors.push_back(tls_tag);
    if (p.ws) actors.push_back(ws_tag);
    actors.push_back(proto_tag);
    out.push_back({n, "chain", chain_of(actors)});
    // These conditions must match the ones that filled `actors` above, or the chain would name a
    // tag that no outbound has.
    if (with_tls) out.push_back(tls_layer());
    if (p.ws) out.push_back(ws_layer());
    out.push_back(proto_layer(proto_tag));
}

// False for a protocol that gives no outbound.
bool add_proxy(const ConfProxy& p, std::vector<InternalOutbound>& out) {
    // The parser has already turned "reject" into "drop" and "ss" into "shadowsocks"; "ss" is
    // still accepted for records that did not come from it. On false, `out` is unchanged.
    const auto& proto = p.protocol;
    if (proto == "direct" || proto == "drop") {
        out.push_back({p.name, proto, {}});
    } else if (proto == "socks") {
        settings::InternalSocksOutboundSettings s;
        // Absent fields are left untouched in the message, unlike redirect below, which writes an
        // empty address and port 0.
        if (p.address) s.set_address(*p.address);
        if (p.port) s.set_port(*p.port);
        if (p.username) s.set_username(*p.username);
        if (p.password) s.set_password(*p.password);
        out.push_back({p.name, "socks", encode_settings(s)});
    } else if (proto == "redirect") {
        settings::InternalRedirectOutboundSettings s;
        s.set_address(p.address.value_or(""));
        s.set_port(p.port.value_or(0));
        out.push_back({p.name, "redirect", encode_settings(s)});
    } else if (proto == "shadowsocks" || proto == "ss") {
        add_shadowsocks(p, out);
    } else if (proto == "trojan" || proto == "vmess") {
        add_layered(p, proto == "trojan", out);
    } else {
        return false;
    }
    return true;
}

// A template because the group messages are separate types that share only the add_actors call.
// Members keep their written order and are not checked against the existing outbounds.
template <class S>
void add_actors(S& s, const ConfProxyGroup& g) {
    for (const auto& a : g.actors) s.add_actors(a);
}

// False for a protocol that gives no outbound.
bool add_group(const ConfProxyGroup& g, std::vector<InternalOutbound>& out) {
    std::string bytes;
    // "url-test" and "fallback" groups arrive here as "failover" too. For "url-test" the parser
    // has set failover to false, so the default for that field does not apply to it.
    if (g.protocol == "failover") {
        settings::InternalFailOverOutboundSettings s;
        add_actors(s, g);
        namespace d = defaults::failover;
        s.set_fail_timeout(u32_or(g.fail_timeout, d::kFailTimeout));
        s.set_health_check(g.health_check.value_or(d::kHealthCheck));
        s.set_check_interval(u32_or(g.check_interval, d::kCheckInterval));
        s.set_failover(g.failover.value_or(d::kFailover));
        s.set_fallback_cache(g.fallback_cache.value_or(d::kFallbackCache));
        s.set_cache_size(u32_or(g.cache_size, d::kCacheSize));
        s.set_cache_timeout(u32_or(g.cache_timeout, d::kCacheTimeout));
        s.set_last_resort(g.last_resort.value_or(""));
        s.set_health_check_timeout(u32_or(g.health_check_timeout, d::kHealthCheckTimeout));
        s.set_health_check_delay(u32_or(g.health_check_delay, d::kHealthCheckDelay));
        s.set_health_check_active(u32_or(g.health_check_active, d::kHealthCheckActive));
        bytes = encode_settings(s);
    } else if (g.protocol == "tryall") {
        settings::InternalTryAllOutboundSettings s;
        add_actors(s, g);
        s.set_delay_base(as_u32(g.delay_base.value_or(0)));
        bytes = encode_settings(s);
    } else if (g.protocol == "static") {
        settings::InternalStaticOutboundSettings s;
        add_actors(s, g);
        s.set_method(g.method.value_or(std::string(defaults::kStaticMethod)));
        bytes = encode_settings(s);
    } else if (g.protocol == "select") {
        settings::InternalSelectOutboundSettings s;
        add_actors(s, g);
        bytes = encode_settings(s);
    } else if (g.protocol == "chain") {
        bytes = chain_of(g.actors);
    } else {
        return false;
    }
    // The conf's protocol name serves unchanged as the outbound's protocol. Unknown names have
    // returned above, so nothing is pushed for them.
    out.push_back({g.name, g.protocol, std::move(bytes)});
    return true;
}

// FINAL moves the last outbound with the target's tag to the front: the first one is the default.
// False when no outbound has that tag.
bool apply_final(const std::string& target, std::vector<InternalOutbound>& outbounds) {
    // The search runs from the back, so the later of two equal tags wins; a group beats a proxy of
    // the same name because groups are appended after proxies.
    auto it = std::find_if(outbounds.rbegin(), outbounds.rend(),
                           [&](const auto& o) { return o.tag == target; });
    if (it == outbounds.rend()) return false;
    // base() of a reverse iterator points one past the element found, hence the step back.
    // Rotating then moves that element alone: with target c, [a, b, c, d] becomes [c, a, b, d].
    auto pos = std::prev(it.base());
    std::rotate(outbounds.begin(), pos, std::next(pos));
    return true;
}

// The line of record i of a list, or 0 for records that were not read from lines.
std::size_t line_of(const std::vector<std::size_t>& lines, std::size_t i) {
    return i < lines.size() ? lines[i] : 0;
}

// "line 7: ..." in line order; the parser's notes and the conversion's interleaved.
std::vector<std::string> warning_texts(ConfNotes notes) {
    auto& kept = notes.kept;
    // The sort must be stable: notes on the same line keep the order they were added in, the
    // parser's before the conversion's.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ConfNote& a, const ConfNote& b) { return a.line < b.line; });
    std::vector<std::string> out;
    // One extra place for the closing "and N more" entry, which is counted but carries no line
    // number.
    out.reserve(kept.size() + 1);
    for (const auto& n : kept) out.push_back(fmt::format("line {}: {}", n.line, n.text));
    if (notes.more > 0)
        out.push_back(fmt::format("and {} more lines or items passed over", notes.more));
    return out;
}

// Gives a rule with exactly one condition, or nothing. The parser sets a filter only for the types
// it knows, so an unknown type usually stops at the first test; the last branch catches one that
// has a filter all the same.
std::optional<InternalRule> convert_rule(const ConfRule& r) {
    if (!r.filter) return std::nullopt;
    const auto& f = *r.filter;
    InternalRule rule;
    rule.target_tag = r.target;
    if (r.type == "DOMAIN") {
        rule.domains.push_back({InternalDomainType::Full, f});
    } else if (r.type == "DOMAIN-SUFFIX") {
        rule.domains.push_back({InternalDomainType::Domain, f});
    } else if (r.type == "DOMAIN-KEYWORD") {
        rule.domains.push_back({InternalDomainType::Plain, f});
    } else if (r.type == "IP-CIDR") {
        rule.ip_cidrs.push_back(f);
    } else if (r.type == "GEOIP") {
        rule.mmdbs.push_back(geoip_condition(f));
    } else if (r.type == "NETWORK") {
        rule.networks.push_back(f);
    } else if (r.type == "PORT-RANGE") {
        rule.port_ranges.push_back(f);
    } else if (r.type == "INBOUND-TAG") {
        rule.inbound_tags.push_back(f);
    } else if (r.type == "EXTERNAL") {
        add_external_rule_or_report(rule, f);
    } else {
        return std::nullopt;
    }
    return rule;
}

}  // namespace

InternalConfig conf_to_internal(const ConfConfig& conf) {
    InternalConfig c;
    const auto& g = conf.general;
    c.log = internal_log(g.loglevel, g.logoutput);
    c.inbounds = convert_inbounds(g);
    // A copy, since conf is const and the conversion adds its own notes. The parser's notes come
    // first and count towards the same cap.
    auto notes = conf.notes;
    for (std::size_t i = 0; i < conf.proxies.size(); ++i) {
        const auto& p = conf.proxies[i];
        if (!add_proxy(p, c.outbounds))
            notes.add(line_of(conf.proxy_lines, i),
                      fmt::format("unknown protocol \"{}\"; line ignored", clip(p.protocol)));
    }
    // Groups must be added before the rules are read, so that a rule or FINAL can name a group.
    // They follow the proxies, so without FINAL the first converted proxy is the default, or the
    // first group when there is none.
    for (std::size_t i = 0; i < conf.proxy_groups.size(); ++i) {
        const auto& grp = conf.proxy_groups[i];
        if (!add_group(grp, c.outbounds))
            notes.add(
                line_of(conf.group_lines, i),
                fmt::format("unknown group protocol \"{}\"; line ignored", clip(grp.protocol)));
    }

    // A rule towards a tag that no outbound has would reset every session it matched, at run
    // time; it stays, as written, and is named here.
    InternalRouter router;
    for (std::size_t i = 0; i < conf.rules.size(); ++i) {
        const auto& r = conf.rules[i];
        const auto line = line_of(conf.rule_lines, i);
        // FINAL becomes no router rule, so its place among the rules has no effect. With several
        // valid FINAL lines the last one wins, as each moves its target to the front.
        if (r.type == "FINAL") {
            if (!apply_final(r.target, c.outbounds))
                notes.add(line, fmt::format("FINAL names \"{}\", which is no outbound; ignored",
                                            clip(r.target)));
        } else if (auto rule = convert_rule(r)) {
            if (!has_outbound(c.outbounds, rule->target_tag))
                notes.add(line, fmt::format("the rule's outbound \"{}\" does not exist",
                                            clip(rule->target_tag)));
            // Rules keep their written order, and one with a missing outbound is added as well,
            // after its warning.
            router.rules.push_back(std::move(*rule));
        } else {
            notes.add(line, fmt::format("unknown rule type \"{}\"; line ignored", clip(r.type)));
        }
    }
    router.domain_resolve = g.routing_domain_resolve.value_or(false);
    c.router = std::move(router);

    InternalDns dns;
    // The parser gives no value for an empty list, so a "dns-server" line without items also gets
    // the default server.
    dns.servers = g.dns_server.value_or(std::vector<std::string>{std::string(kDefaultDnsServer)});
    for (const auto& [host, ips] : conf.hosts) dns.hosts[host] = InternalDnsIps{ips};
    c.dns = std::move(dns);
    // Must stay after every step that adds a note, because `notes` is moved from here.
    c.warnings = warning_texts(std::move(notes));
    return c;
}

// Parsing has a lasting side effect: valid [Env] lines are set in the process environment and
// overwrite existing variables. setenv is not thread-safe, so no other thread may use the
// environment meanwhile. Bad lines do not give an error result; they end up in the record's
// warnings.
Result<InternalConfig> conf_from_string(std::string_view text) {
    return conf_to_internal(conf_from_lines(split_text_lines(text)));
}

}  // namespace vintrel::config::conf
