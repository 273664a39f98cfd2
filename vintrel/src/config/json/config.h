// The JSON configuration: the document's records as the document gives them, and its reading.
// An optional key that is absent or null is simply not given; what takes its place is decided
// when the records are converted. Every record also reads from an array of its values in
// declaration order (the order of the members below).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/internal_config.h"
#include "config/json/reader.h"

namespace vintrel::config::json {

using Strings = std::vector<std::string>;

struct Log {
    std::optional<std::string> level;
    std::optional<std::string> output;

    friend bool operator==(const Log&, const Log&) = default;
};

struct Dns {
    std::optional<Strings> servers;
    std::optional<std::map<std::string, Strings>> hosts;

    friend bool operator==(const Dns&, const Dns&) = default;
};

struct Rule {
    std::optional<Strings> ip;
    std::optional<Strings> domain;
    std::optional<Strings> domain_keyword;
    std::optional<Strings> domain_suffix;
    std::optional<Strings> geoip;
    std::optional<Strings> external;
    std::optional<Strings> port_range;
    std::optional<Strings> network;
    std::optional<Strings> inbound_tag;
    std::string target;

    friend bool operator==(const Rule&, const Rule&) = default;
};

struct Router {
    std::optional<std::vector<Rule>> rules;
    std::optional<bool> domain_resolve;

    friend bool operator==(const Router&, const Router&) = default;
};

struct Inbound {
    std::string protocol;
    std::optional<std::string> tag;
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    // Read a second time, into the settings record that the protocol selects.
    std::optional<RawJson> settings;
    DocumentPlace protocol_place;

    friend bool operator==(const Inbound&, const Inbound&) = default;
};

struct Outbound {
    std::string protocol;
    std::optional<std::string> tag;
    std::optional<RawJson> settings;
    DocumentPlace protocol_place;

    friend bool operator==(const Outbound&, const Outbound&) = default;
};

struct Config {
    std::optional<Log> log;
    std::optional<std::vector<Inbound>> inbounds;
    std::optional<std::vector<Outbound>> outbounds;
    std::optional<Router> router;
    std::optional<Dns> dns;

    friend bool operator==(const Config&, const Config&) = default;
};

// ---- settings records, read from an inbound's or outbound's settings text ----

struct CatInboundSettings {
    std::optional<std::string> network;
    std::string address;
    std::uint16_t port = 0;
};

struct ShadowsocksInboundSettings {
    std::optional<std::string> method;
    std::optional<std::string> password;
};

struct TrojanInboundSettings {
    std::optional<Strings> passwords;
};

struct WebSocketInboundSettings {
    std::optional<std::string> path;
};

// The actor lists of "amux" and "chain" inbounds and of "chain" and "select" outbounds: one
// layout, four records (their names differ in messages).
template <int Which>
struct ActorsSettings {
    std::optional<Strings> actors;
};
using AMuxInboundSettings = ActorsSettings<0>;
using ChainInboundSettings = ActorsSettings<1>;
using ChainOutboundSettings = ActorsSettings<2>;
using SelectOutboundSettings = ActorsSettings<3>;

struct QuicInboundSettings {
    std::optional<std::string> certificate;
    std::optional<std::string> certificate_key;
    std::optional<Strings> alpn;
};

struct TlsInboundSettings {
    std::optional<std::string> certificate;
    std::optional<std::string> certificate_key;
};

struct RedirectOutboundSettings {
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
};

struct SocksOutboundSettings {
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct ShadowsocksOutboundSettings {
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::optional<std::string> method;
    std::optional<std::string> password;
    std::optional<std::string> prefix;
};

struct ObfsOutboundSettings {
    std::optional<std::string> method;
    std::optional<std::string> host;
    std::optional<std::string> path;
};

struct TrojanOutboundSettings {
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::optional<std::string> password;
};

struct TryAllOutboundSettings {
    std::optional<Strings> actors;
    std::optional<std::uint32_t> delay_base;
};

struct StaticOutboundSettings {
    std::optional<Strings> actors;
    std::optional<std::string> method;
};

struct TlsOutboundSettings {
    std::optional<std::string> server_name;
    std::optional<Strings> alpn;
    std::optional<std::string> certificate;
    std::optional<bool> insecure;
};

struct WebSocketOutboundSettings {
    std::optional<std::string> path;
    std::optional<std::map<std::string, std::string>> headers;
};

struct AMuxOutboundSettings {
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::optional<Strings> actors;
    std::optional<std::uint32_t> max_accepts;
    std::optional<std::uint32_t> concurrency;
};

struct QuicOutboundSettings {
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
    std::optional<std::string> server_name;
    std::optional<std::string> certificate;
    std::optional<Strings> alpn;
};

struct FailOverOutboundSettings {
    std::optional<Strings> actors;
    std::optional<std::uint32_t> fail_timeout;
    std::optional<bool> health_check;
    std::optional<std::uint32_t> check_interval;
    std::optional<bool> failover;
    std::optional<bool> fallback_cache;
    std::optional<std::uint32_t> cache_size;
    std::optional<std::uint32_t> cache_timeout;
};

struct PluginOutboundSettings {
    std::optional<std::string> path;
    std::optional<std::string> args;
};

// Reads a whole configuration text. Fails with "deserialize json config failed: " and the
// reader's description of the first problem, with its line and column.
Result<Config> parse_json_config(std::string_view text, Warnings* warnings = nullptr);

// The records to the internal configuration. Inbounds and outbounds of protocols it does not know
// are left out; settings that a protocol needs and does not have, or that do not read into that
// protocol's settings record, fail with "invalid <protocol> inbound|outbound settings" (and the
// reader's description when there was a value). The DNS section always has a server.
Result<InternalConfig> json_to_internal(Config config);

}  // namespace vintrel::config::json
