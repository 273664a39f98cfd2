#include "config/json/config.h"

#include <fmt/format.h>

#include <type_traits>

#include "config/convert_common.h"
#include "config/settings.h"

namespace vintrel::config::json {

// ---- schemas: keys in declaration order (the order of the array form) ----

template <class T>
using Of = std::type_identity<T>;

static Schema<Log> schema_of(Of<Log>) {
    return {"struct Log",
            {optional_field("level", &Log::level), optional_field("output", &Log::output)}};
}

static Schema<Dns> schema_of(Of<Dns>) {
    return {"struct Dns",
            {optional_field("servers", &Dns::servers), optional_field("hosts", &Dns::hosts)}};
}

static Schema<Rule> schema_of(Of<Rule>) {
    return {
        "struct Rule",
        {optional_field("ip", &Rule::ip), optional_field("domain", &Rule::domain),
         optional_field("domainKeyword", &Rule::domain_keyword),
         optional_field("domainSuffix", &Rule::domain_suffix),
         optional_field("geoip", &Rule::geoip), optional_field("external", &Rule::external),
         optional_field("portRange", &Rule::port_range), optional_field("network", &Rule::network),
         optional_field("inboundTag", &Rule::inbound_tag),
         required_field("target", &Rule::target)}};
}

static Schema<Router> schema_of(Of<Router>) {
    return {"struct Router",
            {optional_field("rules", &Router::rules),
             optional_field("domainResolve", &Router::domain_resolve)}};
}

static Schema<Inbound> schema_of(Of<Inbound>) {
    return {"struct Inbound",
            {required_field("protocol", &Inbound::protocol), optional_field("tag", &Inbound::tag),
             optional_field("address", &Inbound::address), optional_field("port", &Inbound::port),
             optional_field("settings", &Inbound::settings)}};
}

static Schema<Outbound> schema_of(Of<Outbound>) {
    return {"struct Outbound",
            {required_field("protocol", &Outbound::protocol), optional_field("tag", &Outbound::tag),
             optional_field("settings", &Outbound::settings)}};
}

static Schema<Config> schema_of(Of<Config>) {
    return {"struct Config",
            {optional_field("log", &Config::log), optional_field("inbounds", &Config::inbounds),
             optional_field("outbounds", &Config::outbounds),
             optional_field("router", &Config::router), optional_field("dns", &Config::dns)}};
}

// ---- settings records ----

static Schema<CatInboundSettings> schema_of(Of<CatInboundSettings>) {
    using S = CatInboundSettings;
    return {"struct CatInboundSettings",
            {optional_field("network", &S::network), required_field("address", &S::address),
             required_field("port", &S::port)}};
}

static Schema<ShadowsocksInboundSettings> schema_of(Of<ShadowsocksInboundSettings>) {
    using S = ShadowsocksInboundSettings;
    return {"struct ShadowsocksInboundSettings",
            {optional_field("method", &S::method), optional_field("password", &S::password)}};
}

static Schema<TrojanInboundSettings> schema_of(Of<TrojanInboundSettings>) {
    return {"struct TrojanInboundSettings",
            {optional_field("passwords", &TrojanInboundSettings::passwords)}};
}

static Schema<WebSocketInboundSettings> schema_of(Of<WebSocketInboundSettings>) {
    return {"struct WebSocketInboundSettings",
            {optional_field("path", &WebSocketInboundSettings::path)}};
}

template <int Which>
static Schema<ActorsSettings<Which>> schema_of(Of<ActorsSettings<Which>>) {
    static constexpr std::string_view names[] = {
        "struct AMuxInboundSettings", "struct ChainInboundSettings", "struct ChainOutboundSettings",
        "struct SelectOutboundSettings"};
    return {names[Which], {optional_field("actors", &ActorsSettings<Which>::actors)}};
}

static Schema<QuicInboundSettings> schema_of(Of<QuicInboundSettings>) {
    using S = QuicInboundSettings;
    return {
        "struct QuicInboundSettings",
        {optional_field("certificate", &S::certificate),
         optional_field("certificateKey", &S::certificate_key), optional_field("alpn", &S::alpn)}};
}

static Schema<TlsInboundSettings> schema_of(Of<TlsInboundSettings>) {
    using S = TlsInboundSettings;
    return {"struct TlsInboundSettings",
            {optional_field("certificate", &S::certificate),
             optional_field("certificateKey", &S::certificate_key)}};
}

static Schema<RedirectOutboundSettings> schema_of(Of<RedirectOutboundSettings>) {
    using S = RedirectOutboundSettings;
    return {"struct RedirectOutboundSettings",
            {optional_field("address", &S::address), optional_field("port", &S::port)}};
}

static Schema<SocksOutboundSettings> schema_of(Of<SocksOutboundSettings>) {
    using S = SocksOutboundSettings;
    return {"struct SocksOutboundSettings",
            {optional_field("address", &S::address), optional_field("port", &S::port),
             optional_field("username", &S::username), optional_field("password", &S::password)}};
}

static Schema<ShadowsocksOutboundSettings> schema_of(Of<ShadowsocksOutboundSettings>) {
    using S = ShadowsocksOutboundSettings;
    return {"struct ShadowsocksOutboundSettings",
            {optional_field("address", &S::address), optional_field("port", &S::port),
             optional_field("method", &S::method), optional_field("password", &S::password),
             optional_field("prefix", &S::prefix)}};
}

static Schema<ObfsOutboundSettings> schema_of(Of<ObfsOutboundSettings>) {
    using S = ObfsOutboundSettings;
    return {"struct ObfsOutboundSettings",
            {optional_field("method", &S::method), optional_field("host", &S::host),
             optional_field("path", &S::path)}};
}

static Schema<TrojanOutboundSettings> schema_of(Of<TrojanOutboundSettings>) {
    using S = TrojanOutboundSettings;
    return {"struct TrojanOutboundSettings",
            {optional_field("address", &S::address), optional_field("port", &S::port),
             optional_field("password", &S::password)}};
}

static Schema<TryAllOutboundSettings> schema_of(Of<TryAllOutboundSettings>) {
    using S = TryAllOutboundSettings;
    return {"struct TryAllOutboundSettings",
            {optional_field("actors", &S::actors), optional_field("delayBase", &S::delay_base)}};
}

static Schema<StaticOutboundSettings> schema_of(Of<StaticOutboundSettings>) {
    using S = StaticOutboundSettings;
    return {"struct StaticOutboundSettings",
            {optional_field("actors", &S::actors), optional_field("method", &S::method)}};
}

static Schema<TlsOutboundSettings> schema_of(Of<TlsOutboundSettings>) {
    using S = TlsOutboundSettings;
    return {
        "struct TlsOutboundSettings",
        {optional_field("serverName", &S::server_name), optional_field("alpn", &S::alpn),
         optional_field("certificate", &S::certificate), optional_field("insecure", &S::insecure)}};
}

static Schema<WebSocketOutboundSettings> schema_of(Of<WebSocketOutboundSettings>) {
    using S = WebSocketOutboundSettings;
    return {"struct WebSocketOutboundSettings",
            {optional_field("path", &S::path), optional_field("headers", &S::headers)}};
}

static Schema<AMuxOutboundSettings> schema_of(Of<AMuxOutboundSettings>) {
    using S = AMuxOutboundSettings;
    return {"struct AMuxOutboundSettings",
            {optional_field("address", &S::address), optional_field("port", &S::port),
             optional_field("actors", &S::actors), optional_field("maxAccepts", &S::max_accepts),
             optional_field("concurrency", &S::concurrency)}};
}

static Schema<QuicOutboundSettings> schema_of(Of<QuicOutboundSettings>) {
    using S = QuicOutboundSettings;
    return {"struct QuicOutboundSettings",
            {optional_field("address", &S::address), optional_field("port", &S::port),
             optional_field("serverName", &S::server_name),
             optional_field("certificate", &S::certificate), optional_field("alpn", &S::alpn)}};
}

static Schema<FailOverOutboundSettings> schema_of(Of<FailOverOutboundSettings>) {
    using S = FailOverOutboundSettings;
    return {"struct FailOverOutboundSettings",
            {optional_field("actors", &S::actors), optional_field("failTimeout", &S::fail_timeout),
             optional_field("healthCheck", &S::health_check),
             optional_field("checkInterval", &S::check_interval),
             optional_field("failover", &S::failover),
             optional_field("fallbackCache", &S::fallback_cache),
             optional_field("cacheSize", &S::cache_size),
             optional_field("cacheTimeout", &S::cache_timeout)}};
}

static Schema<PluginOutboundSettings> schema_of(Of<PluginOutboundSettings>) {
    using S = PluginOutboundSettings;
    return {"struct PluginOutboundSettings",
            {optional_field("path", &S::path), optional_field("args", &S::args)}};
}

Result<Config> parse_json_config(std::string_view text) {
    auto config = read_document<Config>(text);
    if (!config)
        return fail(ErrorKind::InvalidInput, "deserialize json config failed: " + config.error());
    return std::move(*config);
}

// ---- conversion ----

namespace {

// The settings record of one inbound or outbound, or the error `what` (with the reader's
// description when there was a value). Without a value, a protocol whose settings are optional
// takes the record's defaults.
template <class S>
Result<S> read_settings(const std::optional<RawJson>& raw, std::string_view what, bool required) {
    if (!raw) {
        if (required) return fail(ErrorKind::InvalidInput, std::string(what));
        return S{};
    }
    auto s = read_document<S>(raw->text);
    if (!s) return fail(ErrorKind::InvalidInput, fmt::format("{}: {}", what, s.error()));
    return std::move(*s);
}

template <class List>
void copy_list(const std::optional<Strings>& from, List* to) {
    if (from)
        for (const auto& item : *from) *to->Add() = item;
}

std::string asset_path_or_empty(const std::optional<std::string>& path) {
    return path ? asset_path(*path) : std::string();
}

// Fills `in.settings` for a protocol that has settings; false for a protocol it does not know.
Result<bool> convert_inbound_settings(const Inbound& j, InternalInbound& in) {
    const auto& p = j.protocol;
    const auto what = fmt::format("invalid {} inbound settings", p);
    if (p == "http" || p == "socks") return true;
    if (p == "shadowsocks") {
        auto s = read_settings<ShadowsocksInboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalShadowsocksInboundSettings m;
        m.set_method(s->method.value_or("chacha20-ietf-poly1305"));
        m.set_password(s->password.value_or(""));
        in.settings = encode_settings(m);
    } else if (p == "trojan") {
        auto s = read_settings<TrojanInboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalTrojanInboundSettings m;
        copy_list(s->passwords, m.mutable_passwords());
        in.settings = encode_settings(m);
    } else if (p == "ws") {
        auto s = read_settings<WebSocketInboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalWebSocketInboundSettings m;
        m.set_path(s->path && !s->path->empty() ? *s->path : "/");
        in.settings = encode_settings(m);
    } else if (p == "tls") {
        auto s = read_settings<TlsInboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalTlsInboundSettings m;
        m.set_certificate(asset_path_or_empty(s->certificate));
        m.set_certificate_key(asset_path_or_empty(s->certificate_key));
        in.settings = encode_settings(m);
    } else if (p == "quic") {
        auto s = read_settings<QuicInboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalQuicInboundSettings m;
        m.set_certificate(asset_path_or_empty(s->certificate));
        m.set_certificate_key(asset_path_or_empty(s->certificate_key));
        copy_list(s->alpn, m.mutable_alpn());
        in.settings = encode_settings(m);
    } else if (p == "amux") {
        // Without usable settings the multiplexer inbound simply has no actors.
        settings::InternalAMuxInboundSettings m;
        if (auto s = read_settings<AMuxInboundSettings>(j.settings, what, false))
            copy_list(s->actors, m.mutable_actors());
        in.settings = encode_settings(m);
    } else if (p == "chain") {
        auto s = read_settings<ChainInboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalChainInboundSettings m;
        copy_list(s->actors, m.mutable_actors());
        in.settings = encode_settings(m);
    } else if (p == "cat") {
        auto s = read_settings<CatInboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalCatInboundSettings m;
        m.set_network(s->network.value_or("tcp"));
        m.set_address(s->address);
        m.set_port(s->port);
        in.settings = encode_settings(m);
    } else {
        return false;
    }
    return true;
}

Result<bool> convert_outbound_settings(const Outbound& j, InternalOutbound& out) {
    const auto& p = j.protocol;
    // "websocket" is another name of "ws", also in the error text.
    const bool ws = p == "ws" || p == "websocket";
    const auto what = fmt::format("invalid {} outbound settings", ws ? "ws" : p);
    if (p == "direct" || p == "drop") return true;
    if (p == "redirect") {
        auto s = read_settings<RedirectOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalRedirectOutboundSettings m;
        m.set_address(s->address.value_or(""));
        m.set_port(s->port.value_or(0));
        out.settings = encode_settings(m);
    } else if (p == "socks") {
        auto s = read_settings<SocksOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalSocksOutboundSettings m;
        m.set_address(s->address.value_or(""));
        m.set_port(s->port.value_or(0));
        m.set_username(s->username.value_or(""));
        m.set_password(s->password.value_or(""));
        out.settings = encode_settings(m);
    } else if (p == "shadowsocks") {
        auto s = read_settings<ShadowsocksOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalShadowsocksOutboundSettings m;
        m.set_address(s->address.value_or(""));
        m.set_port(s->port.value_or(0));
        m.set_method(s->method.value_or("chacha20-ietf-poly1305"));
        m.set_password(s->password.value_or(""));
        if (s->prefix) m.set_prefix(*s->prefix);
        out.settings = encode_settings(m);
    } else if (p == "trojan") {
        auto s = read_settings<TrojanOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalTrojanOutboundSettings m;
        m.set_address(s->address.value_or(""));
        m.set_port(s->port.value_or(0));
        m.set_password(s->password.value_or(""));
        out.settings = encode_settings(m);
    } else if (p == "obfs") {
        auto s = read_settings<ObfsOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalObfsOutboundSettings m;
        m.set_method(s->method.value_or("http"));
        m.set_host(s->host.value_or(""));
        m.set_path(s->path.value_or(""));
        out.settings = encode_settings(m);
    } else if (p == "tls") {
        auto s = read_settings<TlsOutboundSettings>(j.settings, what, false);
        if (!s) return fail(std::move(s.error()));
        settings::InternalTlsOutboundSettings m;
        m.set_server_name(s->server_name.value_or(""));
        copy_list(s->alpn, m.mutable_alpn());
        m.set_certificate(asset_path_or_empty(s->certificate));
        m.set_insecure(s->insecure.value_or(false));
        out.settings = encode_settings(m);
    } else if (ws) {
        auto s = read_settings<WebSocketOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalWebSocketOutboundSettings m;
        m.set_path(s->path.value_or(""));
        if (s->headers)
            for (const auto& [name, value] : *s->headers) (*m.mutable_headers())[name] = value;
        out.protocol = "ws";
        out.settings = encode_settings(m);
    } else if (p == "quic") {
        auto s = read_settings<QuicOutboundSettings>(j.settings, what, false);
        if (!s) return fail(std::move(s.error()));
        settings::InternalQuicOutboundSettings m;
        m.set_address(s->address.value_or(""));
        m.set_port(s->port.value_or(0));
        m.set_server_name(s->server_name.value_or(""));
        m.set_certificate(asset_path_or_empty(s->certificate));
        copy_list(s->alpn, m.mutable_alpn());
        out.settings = encode_settings(m);
    } else if (p == "amux") {
        auto s = read_settings<AMuxOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalAMuxOutboundSettings m;
        m.set_address(s->address.value_or(""));
        m.set_port(s->port.value_or(0));
        copy_list(s->actors, m.mutable_actors());
        m.set_max_accepts(s->max_accepts.value_or(8));
        m.set_concurrency(s->concurrency.value_or(2));
        out.settings = encode_settings(m);
    } else if (p == "chain") {
        auto s = read_settings<ChainOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalChainOutboundSettings m;
        copy_list(s->actors, m.mutable_actors());
        out.settings = encode_settings(m);
    } else if (p == "tryall") {
        auto s = read_settings<TryAllOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalTryAllOutboundSettings m;
        copy_list(s->actors, m.mutable_actors());
        m.set_delay_base(s->delay_base.value_or(0));
        out.settings = encode_settings(m);
    } else if (p == "static") {
        auto s = read_settings<StaticOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalStaticOutboundSettings m;
        copy_list(s->actors, m.mutable_actors());
        m.set_method(s->method.value_or("random"));
        out.settings = encode_settings(m);
    } else if (p == "failover") {
        auto s = read_settings<FailOverOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        // The health-check timings and the last resort have no JSON keys: they stay zero/empty.
        settings::InternalFailOverOutboundSettings m;
        copy_list(s->actors, m.mutable_actors());
        m.set_fail_timeout(s->fail_timeout.value_or(4));
        m.set_health_check(s->health_check.value_or(true));
        m.set_check_interval(s->check_interval.value_or(300));
        m.set_failover(s->failover.value_or(true));
        m.set_fallback_cache(s->fallback_cache.value_or(false));
        m.set_cache_size(s->cache_size.value_or(256));
        m.set_cache_timeout(s->cache_timeout.value_or(60));
        out.settings = encode_settings(m);
    } else if (p == "select") {
        auto s = read_settings<SelectOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalSelectOutboundSettings m;
        copy_list(s->actors, m.mutable_actors());
        out.settings = encode_settings(m);
    } else if (p == "plugin") {
        auto s = read_settings<PluginOutboundSettings>(j.settings, what, true);
        if (!s) return fail(std::move(s.error()));
        settings::InternalPluginOutboundSettings m;
        m.set_path(s->path.value_or(""));
        m.set_args(s->args.value_or(""));
        out.settings = encode_settings(m);
    } else {
        return false;
    }
    return true;
}

InternalRule convert_rule(Rule& j) {
    InternalRule rule;
    rule.target_tag = std::move(j.target);
    const auto each = [](std::optional<Strings>& list, auto&& add) {
        if (list)
            for (auto& item : *list) add(item);
    };
    if (j.ip) rule.ip_cidrs = std::move(*j.ip);
    each(j.domain, [&](std::string& d) { rule.domains.push_back({InternalDomainType::Full, d}); });
    each(j.domain_keyword, [&](std::string& d) {
        rule.domains.push_back({InternalDomainType::Plain, d});
    });
    each(j.domain_suffix, [&](std::string& d) {
        rule.domains.push_back({InternalDomainType::Domain, d});
    });
    each(j.geoip, [&](std::string& code) { rule.mmdbs.push_back(geoip_condition(code)); });
    each(j.external, [&](std::string& filter) { add_external_rule_or_report(rule, filter); });
    if (j.port_range) rule.port_ranges = std::move(*j.port_range);
    if (j.network) rule.networks = std::move(*j.network);
    if (j.inbound_tag) rule.inbound_tags = std::move(*j.inbound_tag);
    return rule;
}

}  // namespace

Result<InternalConfig> json_to_internal(Config config) {
    InternalConfig c;
    c.log = config.log ? internal_log(config.log->level, config.log->output) : InternalLog{};

    for (const auto& j : config.inbounds.value_or(std::vector<Inbound>{})) {
        InternalInbound in{j.tag.value_or(""),
                           j.protocol,
                           j.address.value_or("127.0.0.1"),
                           j.port.value_or(0),
                           {}};
        auto known = convert_inbound_settings(j, in);
        if (!known) return fail(std::move(known.error()));
        if (*known) c.inbounds.push_back(std::move(in));
    }

    for (const auto& j : config.outbounds.value_or(std::vector<Outbound>{})) {
        InternalOutbound out{j.tag.value_or(""), j.protocol, {}};
        auto known = convert_outbound_settings(j, out);
        if (!known) return fail(std::move(known.error()));
        if (*known) c.outbounds.push_back(std::move(out));
    }

    if (config.router) {
        InternalRouter router;
        if (config.router->rules)
            for (auto& rule : *config.router->rules) router.rules.push_back(convert_rule(rule));
        router.domain_resolve = config.router->domain_resolve.value_or(false);
        c.router = std::move(router);
    }

    InternalDns dns;
    if (config.dns) {
        if (config.dns->servers) dns.servers = std::move(*config.dns->servers);
        if (config.dns->hosts)
            for (auto& [host, ips] : *config.dns->hosts) dns.hosts[host] = {std::move(ips)};
    }
    if (dns.servers.empty()) dns.servers.emplace_back(kDefaultDnsServer);
    c.dns = std::move(dns);
    return c;
}

}  // namespace vintrel::config::json
