/*
 * Turns JSON configuration text into the internal record in two steps. The first reads the text
 * into plain records by schema, leaving the settings of each inbound and outbound as raw JSON,
 * because their shape depends on the protocol. The second looks each protocol up in a table; the
 * converter found there reads the raw settings by a schema of their own, fills in defaults and
 * encodes a protobuf message. Unknown protocols become warnings, while settings that cannot be
 * read fail the whole conversion, except for the amux inbound.
 */
#include "config/json/config.h"

#include <fmt/format.h>

#include <type_traits>

#include "config/convert_common.h"
#include "config/defaults.h"
#include "config/settings.h"
#include "config/text.h"

namespace vintrel::config::json {

// ---- schemas: keys in declaration order (the order of the array form) ----

template <class T>
using Of = std::type_identity<T>;

// Of<T> is an empty tag that names a record type without making a record, so that the overloads of
// schema_of are told apart by type alone. Each new record needs its own overload.
static Schema<Log> schema_of(Of<Log>) {
    return {"struct Log",
            {optional_field("level", &Log::level), optional_field("output", &Log::output)}};
}

// Neither key has to be there: json_to_internal puts in the default server when no servers are
// given.
static Schema<Dns> schema_of(Of<Dns>) {
    return {"struct Dns",
            {optional_field("servers", &Dns::servers), optional_field("hosts", &Dns::hosts)}};
}

// The target is the only required key, and it stands last: in the array form it is the tenth
// value, after the nine conditions. A new condition put before it would shift it and change the
// meaning of existing array documents.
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

// An empty router is not the same as none: json_to_internal stores a router in the record only
// when this key was given, even if it holds no rules.
static Schema<Router> schema_of(Of<Router>) {
    return {"struct Router",
            {optional_field("rules", &Router::rules),
             optional_field("domainResolve", &Router::domain_resolve)}};
}

// "protocol", required, with the place it stands, by which an unknown one is named.
template <class T>
static FieldSpec<T> protocol_field(std::string T::*member, DocumentPlace T::*place) {
    // The member pointers are captured by value, because the lambda outlives this call inside the
    // schema.
    return {"protocol", true, [member, place](Reader& r, NodeId id, T& out) {
                // Noted before the value is read, since the node id is known only here. Whether
                // the protocol exists is decided later, in json_to_internal, when the document's
                // nodes are no longer at hand.
                out.*place = r.place_of(id);
                return read_value(r, id, out.*member);
            }};
}

// The settings are kept as raw text with their place. They can be read only once the protocol is
// known, and that choice is made in json_to_internal.
static Schema<Inbound> schema_of(Of<Inbound>) {
    return {
        "struct Inbound",
        {protocol_field(&Inbound::protocol, &Inbound::protocol_place),
         optional_field("tag", &Inbound::tag), optional_field("address", &Inbound::address),
         optional_field("port", &Inbound::port), optional_field("settings", &Inbound::settings)}};
}

// An outbound has no address or port at this level; those that need them carry them in their
// settings. In the array form the settings are therefore the third value here, but the fifth for
// an inbound.
static Schema<Outbound> schema_of(Of<Outbound>) {
    return {
        "struct Outbound",
        {protocol_field(&Outbound::protocol, &Outbound::protocol_place),
         optional_field("tag", &Outbound::tag), optional_field("settings", &Outbound::settings)}};
}

// With all five keys optional, an empty object is a valid configuration: it has no inbounds,
// outbounds or router, and gets the default log and DNS server on conversion.
static Schema<Config> schema_of(Of<Config>) {
    return {"struct Config",
            {optional_field("log", &Config::log), optional_field("inbounds", &Config::inbounds),
             optional_field("outbounds", &Config::outbounds),
             optional_field("router", &Config::router), optional_field("dns", &Config::dns)}};
}

// ---- settings records ----

static Schema<CatInboundSettings> schema_of(Of<CatInboundSettings>) {
    using S = CatInboundSettings;
    // Address and port are required here, unlike in the outbound records, so the converter can use
    // them without a fallback. In the array form the optional network still comes first.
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
    // Which is an index into this list and must be 0 to 3: 0 gives "struct AMuxInboundSettings", 3
    // gives "struct SelectOutboundSettings". The number makes four distinct types out of one
    // template, each with its own name, though all hold just a list of actors.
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
    // The same first two keys as the QUIC inbound, but with no "alpn".
    return {"struct TlsInboundSettings",
            {optional_field("certificate", &S::certificate),
             optional_field("certificateKey", &S::certificate_key)}};
}

static Schema<RedirectOutboundSettings> schema_of(Of<RedirectOutboundSettings>) {
    using S = RedirectOutboundSettings;
    // Both keys may be left out; the converter then stores an empty address and port 0 rather than
    // failing.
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
    // The prefix comes last, so array documents that give only the first four values keep their
    // meaning.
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
    // Here "alpn" stands before "certificate", while the QUIC outbound has them the other way
    // round. This matters in the array form, where only the position tells them apart.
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
    // An outbound may give an address and port, a list of actors, or both; nothing at this stage
    // demands one of them.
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
    // These eight keys are all that JSON can set. The record written by failover_outbound has
    // further fields, which are filled from constants.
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

Result<Config> parse_json_config(std::string_view text, Warnings* warnings) {
    // The empty place makes positions count from the start of the text. Warnings from this step go
    // to the caller's list, not into the record, which does not exist yet.
    auto config = read_document<Config>(text, {}, warnings);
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
Result<S> read_settings(const std::optional<RawJson>& raw, std::string_view what, bool required,
                        Warnings& warnings) {
    // Only a missing value gets here. An empty object is a value, so {"protocol": "trojan",
    // "settings": {}} passes where the same entry without "settings" fails with "invalid trojan
    // outbound settings".
    if (!raw) {
        if (required) return fail(ErrorKind::InvalidInput, std::string(what));
        return S{};
    }
    // The settings are parsed as a document of their own. Passing on the place where they stood
    // lets messages name positions in the whole configuration instead of in the fragment.
    auto s = read_document<S>(raw->text, raw->place, &warnings);
    if (!s) return fail(ErrorKind::InvalidInput, fmt::format("{}: {}", what, s.error()));
    return std::move(*s);
}

template <class List>
void copy_list(const std::optional<Strings>& from, List* to) {
    // A missing list and an empty one give the same result: nothing is added to the message.
    if (from)
        for (const auto& item : *from) *to->Add() = item;
}

// A path that was not given has to stay empty, as the mark of "no file", so it never goes through
// asset_path.
std::string asset_path_or_empty(const std::optional<std::string>& path) {
    return path ? asset_path(*path) : std::string();
}

// The settings message of one protocol, encoded, from the raw value of its "settings" key; `what`
// opens every failure ("invalid trojan outbound settings").
using SettingsConverter = Result<std::string> (*)(const std::optional<RawJson>& raw,
                                                  std::string_view what, Warnings& warnings);

// Reads the record S (`required`: a missing value is the failure `what`), then encodes what
// `fill` makes of it.
template <class S, class Fill>
Result<std::string> convert_with(const std::optional<RawJson>& raw, std::string_view what,
                                 Warnings& warnings, bool required, Fill fill) {
    auto s = read_settings<S>(raw, what, required, warnings);
    if (!s) return fail(std::move(s.error()));
    // `fill` cannot fail: whatever may be wrong with the settings has to be caught while they are
    // read. A converter that needs to refuse a value cannot be written with this helper alone.
    return encode_settings(fill(*s));
}

// For protocols without a settings message. A "settings" value given for one of them is not read,
// so its content can neither fail the conversion nor raise a warning here.
Result<std::string> no_settings(const std::optional<RawJson>&, std::string_view, Warnings&) {
    return std::string();
}

Result<std::string> shadowsocks_inbound(const std::optional<RawJson>& raw, std::string_view what,
                                        Warnings& warnings) {
    return convert_with<ShadowsocksInboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalShadowsocksInboundSettings m;
        // value_or replaces only a missing method. An empty string given in the document is kept
        // as it is, and the same holds for the other value_or defaults in these converters.
        m.set_method(s.method.value_or(std::string(defaults::kCipher)));
        m.set_password(s.password.value_or(""));
        return m;
    });
}

Result<std::string> trojan_inbound(const std::optional<RawJson>& raw, std::string_view what,
                                   Warnings& warnings) {
    return convert_with<TrojanInboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalTrojanInboundSettings m;
        // "passwords" may be missing even though the settings themselves are required; the message
        // then has an empty list.
        copy_list(s.passwords, m.mutable_passwords());
        return m;
    });
}

Result<std::string> ws_inbound(const std::optional<RawJson>& raw, std::string_view what,
                               Warnings& warnings) {
    return convert_with<WebSocketInboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalWebSocketInboundSettings m;
        // Missing and empty are treated alike here, so the listener's path is never empty. The
        // outbound side does not do this and keeps an empty path.
        m.set_path(s.path && !s.path->empty() ? *s.path : "/");
        return m;
    });
}

Result<std::string> tls_inbound(const std::optional<RawJson>& raw, std::string_view what,
                                Warnings& warnings) {
    return convert_with<TlsInboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalTlsInboundSettings m;
        // File names go through asset_path before they are encoded, so what the message holds is
        // no longer the text from the document.
        m.set_certificate(asset_path_or_empty(s.certificate));
        m.set_certificate_key(asset_path_or_empty(s.certificate_key));
        return m;
    });
}

Result<std::string> quic_inbound(const std::optional<RawJson>& raw, std::string_view what,
                                 Warnings& warnings) {
    return convert_with<QuicInboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalQuicInboundSettings m;
        m.set_certificate(asset_path_or_empty(s.certificate));
        m.set_certificate_key(asset_path_or_empty(s.certificate_key));
        copy_list(s.alpn, m.mutable_alpn());
        return m;
    });
}

// Without usable settings the multiplexer inbound simply has no actors.
Result<std::string> amux_inbound(const std::optional<RawJson>& raw, std::string_view what,
                                 Warnings& warnings) {
    settings::InternalAMuxInboundSettings m;
    // The result's error is dropped on purpose of the rule above, so `what` never reaches the user
    // from here. Warnings noted by the reader before it gave up stay in the list.
    if (auto s = read_settings<AMuxInboundSettings>(raw, what, false, warnings))
        copy_list(s->actors, m.mutable_actors());
    return encode_settings(m);
}

Result<std::string> chain_inbound(const std::optional<RawJson>& raw, std::string_view what,
                                  Warnings& warnings) {
    return convert_with<ChainInboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalChainInboundSettings m;
        copy_list(s.actors, m.mutable_actors());
        return m;
    });
}

Result<std::string> cat_inbound(const std::optional<RawJson>& raw, std::string_view what,
                                Warnings& warnings) {
    return convert_with<CatInboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalCatInboundSettings m;
        m.set_network(s.network.value_or(std::string(defaults::kCatNetwork)));
        // Plain values, not optionals: a missing address or port has already failed in
        // read_settings, with the reader's description after "invalid cat inbound settings".
        m.set_address(s.address);
        m.set_port(s.port);
        return m;
    });
}

Result<std::string> redirect_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                      Warnings& warnings) {
    return convert_with<RedirectOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalRedirectOutboundSettings m;
        m.set_address(s.address.value_or(""));
        // Port 0 stands for "not given" in the message. The other outbounds with an optional port
        // do the same.
        m.set_port(s.port.value_or(0));
        return m;
    });
}

Result<std::string> socks_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                   Warnings& warnings) {
    return convert_with<SocksOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalSocksOutboundSettings m;
        m.set_address(s.address.value_or(""));
        m.set_port(s.port.value_or(0));
        // Missing credentials become empty strings, so the message does not tell "no username"
        // from an empty one.
        m.set_username(s.username.value_or(""));
        m.set_password(s.password.value_or(""));
        return m;
    });
}

Result<std::string> shadowsocks_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                         Warnings& warnings) {
    return convert_with<ShadowsocksOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalShadowsocksOutboundSettings m;
        m.set_address(s.address.value_or(""));
        m.set_port(s.port.value_or(0));
        m.set_method(s.method.value_or(std::string(defaults::kCipher)));
        m.set_password(s.password.value_or(""));
        // Set only when given, unlike the fields above: a shadowsocks outbound without a prefix
        // leaves the field untouched instead of writing an empty text.
        if (s.prefix) m.set_prefix(*s.prefix);
        return m;
    });
}

Result<std::string> trojan_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                    Warnings& warnings) {
    return convert_with<TrojanOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalTrojanOutboundSettings m;
        m.set_address(s.address.value_or(""));
        m.set_port(s.port.value_or(0));
        m.set_password(s.password.value_or(""));
        return m;
    });
}

Result<std::string> obfs_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                  Warnings& warnings) {
    return convert_with<ObfsOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalObfsOutboundSettings m;
        // Only the method has a real default; host and path stay empty when missing.
        m.set_method(s.method.value_or(std::string(defaults::kObfsMethod)));
        m.set_host(s.host.value_or(""));
        m.set_path(s.path.value_or(""));
        return m;
    });
}

Result<std::string> tls_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                 Warnings& warnings) {
    // The settings are optional here: {"protocol": "tls"} alone gives an empty server name, no
    // ALPN entries, no certificate file and insecure off.
    return convert_with<TlsOutboundSettings>(raw, what, warnings, false, [](const auto& s) {
        settings::InternalTlsOutboundSettings m;
        m.set_server_name(s.server_name.value_or(""));
        copy_list(s.alpn, m.mutable_alpn());
        m.set_certificate(asset_path_or_empty(s.certificate));
        // Stays false unless the document says otherwise, so leaving the key out never turns the
        // insecure mode on.
        m.set_insecure(s.insecure.value_or(false));
        return m;
    });
}

Result<std::string> ws_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                Warnings& warnings) {
    return convert_with<WebSocketOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalWebSocketOutboundSettings m;
        m.set_path(s.path.value_or(""));
        // Headers go into a map field, so each name has one value and their order in the document
        // is not kept.
        if (s.headers)
            for (const auto& [name, value] : *s.headers) (*m.mutable_headers())[name] = value;
        return m;
    });
}

Result<std::string> quic_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                  Warnings& warnings) {
    // As with TLS, the settings may be left out altogether; address and server name are then empty
    // and the port is 0.
    return convert_with<QuicOutboundSettings>(raw, what, warnings, false, [](const auto& s) {
        settings::InternalQuicOutboundSettings m;
        m.set_address(s.address.value_or(""));
        m.set_port(s.port.value_or(0));
        m.set_server_name(s.server_name.value_or(""));
        m.set_certificate(asset_path_or_empty(s.certificate));
        copy_list(s.alpn, m.mutable_alpn());
        return m;
    });
}

Result<std::string> amux_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                  Warnings& warnings) {
    return convert_with<AMuxOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalAMuxOutboundSettings m;
        m.set_address(s.address.value_or(""));
        m.set_port(s.port.value_or(0));
        copy_list(s.actors, m.mutable_actors());
        // Given numbers are taken as they are, zero included; the defaults apply only when the key
        // is missing.
        m.set_max_accepts(s.max_accepts.value_or(defaults::kAmuxMaxAccepts));
        m.set_concurrency(s.concurrency.value_or(defaults::kAmuxConcurrency));
        return m;
    });
}

// Chain and select: a list of actors and nothing else.
template <class S, class M>
Result<std::string> actors_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                    Warnings& warnings) {
    // S is the record read from JSON and M the message written. Both must have a list named
    // `actors`, which is all that this template relies on.
    return convert_with<S>(raw, what, warnings, true, [](const auto& s) {
        M m;
        copy_list(s.actors, m.mutable_actors());
        return m;
    });
}

Result<std::string> tryall_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                    Warnings& warnings) {
    return convert_with<TryAllOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalTryAllOutboundSettings m;
        copy_list(s.actors, m.mutable_actors());
        // Without the key the message holds a delay base of 0, written out here because no named
        // default exists for it.
        m.set_delay_base(s.delay_base.value_or(0));
        return m;
    });
}

Result<std::string> static_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                    Warnings& warnings) {
    return convert_with<StaticOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalStaticOutboundSettings m;
        copy_list(s.actors, m.mutable_actors());
        // The method name is passed on as text without being compared with known ones, so a
        // misspelt name is not noticed in this step.
        m.set_method(s.method.value_or(std::string(defaults::kStaticMethod)));
        return m;
    });
}

// The health-check timings and the last resort have no JSON keys: they take the conf text's
// defaults, so that a JSON failover with its health check on does check.
Result<std::string> failover_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                      Warnings& warnings) {
    return convert_with<FailOverOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        namespace d = defaults::failover;
        settings::InternalFailOverOutboundSettings m;
        copy_list(s.actors, m.mutable_actors());
        // Every key has its own fallback, so a document may change one value, such as the cache
        // size, and keep the defaults for the rest. An explicit false or 0 is a given value and is
        // kept.
        m.set_fail_timeout(s.fail_timeout.value_or(d::kFailTimeout));
        m.set_health_check(s.health_check.value_or(d::kHealthCheck));
        m.set_check_interval(s.check_interval.value_or(d::kCheckInterval));
        m.set_failover(s.failover.value_or(d::kFailover));
        m.set_fallback_cache(s.fallback_cache.value_or(d::kFallbackCache));
        m.set_cache_size(s.cache_size.value_or(d::kCacheSize));
        m.set_cache_timeout(s.cache_timeout.value_or(d::kCacheTimeout));
        // Set without looking at `s`, which has no members for them. Giving one of these a JSON
        // key takes a new record member, a schema entry and a value_or here.
        m.set_health_check_timeout(d::kHealthCheckTimeout);
        m.set_health_check_delay(d::kHealthCheckDelay);
        m.set_health_check_active(d::kHealthCheckActive);
        return m;
    });
}

Result<std::string> plugin_outbound(const std::optional<RawJson>& raw, std::string_view what,
                                    Warnings& warnings) {
    return convert_with<PluginOutboundSettings>(raw, what, warnings, true, [](const auto& s) {
        settings::InternalPluginOutboundSettings m;
        // The arguments stay one string, as written in the document; they are not split here.
        m.set_path(s.path.value_or(""));
        m.set_args(s.args.value_or(""));
        return m;
    });
}

// One row of the protocol tables. A new protocol needs a settings record with its schema, a
// converter and a row here; without the row its entries are left out with a warning.
struct ProtocolConverter {
    std::string_view name;
    // The name the record keeps: "websocket" is another name of "ws", also in the error text.
    std::string_view kept;
    // A plain function pointer, so that the tables can be constexpr. Converters therefore cannot
    // carry state: all they use comes in through their arguments.
    SettingsConverter convert;
};

// In every row the two names are equal, and json_to_internal relies on it: it stores an inbound's
// protocol as written in the document. An alias added here would reach the record under its alias.
constexpr ProtocolConverter kInbounds[] = {
    {"http", "http", no_settings},
    {"socks", "socks", no_settings},
    {"shadowsocks", "shadowsocks", shadowsocks_inbound},
    {"trojan", "trojan", trojan_inbound},
    {"ws", "ws", ws_inbound},
    {"tls", "tls", tls_inbound},
    {"quic", "quic", quic_inbound},
    {"amux", "amux", amux_inbound},
    {"chain", "chain", chain_inbound},
    {"cat", "cat", cat_inbound},
};

// Aliases are allowed on this side, because the record gets the kept name: an outbound "websocket"
// is stored as "ws". Chain and select share one template, filled in with their own record and
// message types.
constexpr ProtocolConverter kOutbounds[] = {
    {"direct", "direct", no_settings},
    {"drop", "drop", no_settings},
    {"redirect", "redirect", redirect_outbound},
    {"socks", "socks", socks_outbound},
    {"shadowsocks", "shadowsocks", shadowsocks_outbound},
    {"trojan", "trojan", trojan_outbound},
    {"obfs", "obfs", obfs_outbound},
    {"tls", "tls", tls_outbound},
    {"ws", "ws", ws_outbound},
    {"websocket", "ws", ws_outbound},
    {"quic", "quic", quic_outbound},
    {"amux", "amux", amux_outbound},
    {"chain", "chain",
     actors_outbound<ChainOutboundSettings, settings::InternalChainOutboundSettings>},
    {"tryall", "tryall", tryall_outbound},
    {"static", "static", static_outbound},
    {"failover", "failover", failover_outbound},
    {"select", "select",
     actors_outbound<SelectOutboundSettings, settings::InternalSelectOutboundSettings>},
    {"plugin", "plugin", plugin_outbound},
};

// An inbound or outbound the engine cannot have is left out, and named where it stands.
std::string unknown_protocol(std::string_view side, std::string_view protocol,
                             const DocumentPlace& place) {
    // The protocol and the path both contain text from the document, so they go through printable
    // before they become part of a log line.
    return fmt::format("line {} column {}: unknown {} protocol \"{}\" at {}; left out", place.line,
                       place.column, side, printable(protocol), printable(place.path));
}

// The converter of `protocol`; none for a protocol the reader does not know.
template <std::size_t N>
const ProtocolConverter* converter_of(const ProtocolConverter (&table)[N],
                                      std::string_view protocol) {
    // The comparison is exact and case-sensitive, so "WS" is unknown. The pointer returned leads
    // into a constant table and stays valid for the whole run.
    for (const auto& c : table)
        if (c.name == protocol) return &c;
    return nullptr;
}

// Moves strings and lists out of `j`, which must not be used afterwards. There is no way to return
// an error from here, so no condition can fail the configuration as a whole.
InternalRule convert_rule(Rule& j) {
    InternalRule rule;
    rule.target_tag = std::move(j.target);
    const auto each = [](std::optional<Strings>& list, auto&& add) {
        if (list)
            for (auto& item : *list) add(item);
    };
    // Lists that need no change are moved as a whole; those below that become typed conditions are
    // added item by item.
    if (j.ip) rule.ip_cidrs = std::move(*j.ip);
    // Three JSON keys end up in one list, told apart by type. As entries of one list are
    // alternatives, a rule with one "domain" and one "domainSuffix" applies when either matches,
    // not only when both do.
    each(j.domain, [&](std::string& d) { rule.domains.push_back({InternalDomainType::Full, d}); });
    each(j.domain_keyword, [&](std::string& d) {
        rule.domains.push_back({InternalDomainType::Plain, d});
    });
    each(j.domain_suffix, [&](std::string& d) {
        rule.domains.push_back({InternalDomainType::Domain, d});
    });
    // Each code becomes an mmdb entry of its own, and unlike domains these must all apply, going
    // by the rule record.
    each(j.geoip, [&](std::string& code) { rule.mmdbs.push_back(geoip_condition(code)); });
    // Comes after the domain keys, so conditions taken from outside files follow those written in
    // the document.
    each(j.external, [&](std::string& filter) { add_external_rule_or_report(rule, filter); });
    if (j.port_range) rule.port_ranges = std::move(*j.port_range);
    if (j.network) rule.networks = std::move(*j.network);
    if (j.inbound_tag) rule.inbound_tags = std::move(*j.inbound_tag);
    return rule;
}

}  // namespace

// Takes the configuration by value because it is used up: rules, server lists and hosts are moved
// out of it. A caller that still needs its copy has to pass one.
Result<InternalConfig> json_to_internal(Config config) {
    InternalConfig c;
    // The record always gets a log: without the key it is level Info on the console.
    c.log = config.log ? internal_log(config.log->level, config.log->output) : InternalLog{};

    // value_or makes a copy of the list, which lives as long as the loop, so a missing key is
    // simply a loop over nothing.
    for (const auto& j : config.inbounds.value_or(std::vector<Inbound>{})) {
        // Without an address an inbound listens on loopback only, and without a port it has port
        // 0, which the record defines as having no listener of its own.
        InternalInbound in{j.tag.value_or(""),
                           j.protocol,
                           j.address.value_or("127.0.0.1"),
                           j.port.value_or(0),
                           {}};
        const auto* conv = converter_of(kInbounds, j.protocol);
        // Checked before the settings are touched, so an entry with an unknown protocol costs one
        // warning, even if its settings could not be read either.
        if (!conv) {
            c.warnings.push_back(unknown_protocol("inbound", j.protocol, j.protocol_place));
            continue;
        }
        // The formatted text lives only until this call ends, and the converter gets just a view
        // of it. That is enough, since an error makes its own string from it.
        auto bytes = conv->convert(
            j.settings, fmt::format("invalid {} inbound settings", conv->kept), c.warnings);
        // One inbound with unusable settings ends the whole conversion; entries converted so far
        // are discarded together with their warnings.
        if (!bytes) return fail(std::move(bytes.error()));
        in.settings = std::move(*bytes);
        c.inbounds.push_back(std::move(in));
    }

    for (const auto& j : config.outbounds.value_or(std::vector<Outbound>{})) {
        InternalOutbound out{j.tag.value_or(""), j.protocol, {}};
        const auto* conv = converter_of(kOutbounds, j.protocol);
        if (!conv) {
            c.warnings.push_back(unknown_protocol("outbound", j.protocol, j.protocol_place));
            continue;
        }
        auto bytes = conv->convert(
            j.settings, fmt::format("invalid {} outbound settings", conv->kept), c.warnings);
        if (!bytes) return fail(std::move(bytes.error()));
        // The kept name replaces the one from the document, so later stages have to know "ws"
        // only. The error text above uses it too: bad settings of a "websocket" outbound are
        // reported as "invalid ws outbound settings".
        out.protocol = conv->kept;
        out.settings = std::move(*bytes);
        // Document order is kept, and it matters: the first outbound in the record is the default
        // route. Entries left out above do not hold a place.
        c.outbounds.push_back(std::move(out));
    }

    if (config.router) {
        InternalRouter router;
        // Rules also keep their order. convert_rule takes them by non-const reference and empties
        // them.
        if (config.router->rules)
            for (auto& rule : *config.router->rules) router.rules.push_back(convert_rule(rule));
        router.domain_resolve = config.router->domain_resolve.value_or(false);
        c.router = std::move(router);
    }

    // Built even when the document has no "dns" key, so that the record always carries a DNS part;
    // the router, by contrast, is optional.
    InternalDns dns;
    if (config.dns) {
        if (config.dns->servers) dns.servers = std::move(*config.dns->servers);
        if (config.dns->hosts)
            for (auto& [host, ips] : *config.dns->hosts) dns.hosts[host] = {std::move(ips)};
    }
    // Covers a missing "dns", a missing "servers" and an empty list alike. Hosts given without
    // servers are kept beside the default server.
    if (dns.servers.empty()) dns.servers.emplace_back(kDefaultDnsServer);
    c.dns = std::move(dns);
    return c;
}

}  // namespace vintrel::config::json
