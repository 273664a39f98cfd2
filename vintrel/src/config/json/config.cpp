#include "config/json/config.h"

#include <type_traits>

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
    return {"struct Rule",
            {optional_field("ip", &Rule::ip), optional_field("domain", &Rule::domain),
             optional_field("domainKeyword", &Rule::domain_keyword),
             optional_field("domainSuffix", &Rule::domain_suffix),
             optional_field("geoip", &Rule::geoip), optional_field("external", &Rule::external),
             optional_field("portRange", &Rule::port_range),
             optional_field("network", &Rule::network),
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
            {required_field("protocol", &Outbound::protocol),
             optional_field("tag", &Outbound::tag),
             optional_field("settings", &Outbound::settings)}};
}

static Schema<Config> schema_of(Of<Config>) {
    return {"struct Config",
            {optional_field("log", &Config::log), optional_field("inbounds", &Config::inbounds),
             optional_field("outbounds", &Config::outbounds),
             optional_field("router", &Config::router), optional_field("dns", &Config::dns)}};
}

Result<Config> parse_json_config(std::string_view text) {
    auto config = read_document<Config>(text);
    if (!config)
        return fail(ErrorKind::InvalidInput, "deserialize json config failed: " + config.error());
    return std::move(*config);
}

}  // namespace vintrel::config::json
