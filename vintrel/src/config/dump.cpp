/*
 * Renders a loaded configuration as indented JSON for reading. Inbound and outbound settings are
 * held as serialized protobuf bytes, so the protocol name first picks a message type from a table,
 * one table per direction. The bytes are then decoded into that message, printed as JSON, parsed
 * back into a tree, masked and attached to the entry. Settings that cannot be decoded or printed
 * leave an error text in their own entry, and the rest of the dump goes on.
 */
#include "config/dump.h"

#include <google/protobuf/util/json_util.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "config/settings.h"

namespace vintrel::config {

namespace {

using Json = nlohmann::ordered_json;
using MessagePtr = std::unique_ptr<google::protobuf::Message>;
using Factory = std::pair<std::string_view, std::function<MessagePtr()>>;

// The pair holds only a view of the name, so the name must outlive the table; the string literals
// passed below do. The message itself is created when a lookup matches, a fresh one each time.
template <class M>
Factory make(std::string_view protocol) {
    return {protocol, [] { return std::make_unique<M>(); }};
}

// Exact match on the name; a null result means the protocol has no entry, which put_settings
// handles.
MessagePtr find_message(const std::vector<Factory>& table, std::string_view protocol) {
    for (const auto& [name, create] : table)
        if (name == protocol) return create();
    return nullptr;
}

MessagePtr inbound_message(std::string_view protocol) {
    // Built once, on the first call, and reused afterwards. A protocol without a row here still
    // gets its entry in the dump, but its settings are not decoded.
    static const std::vector<Factory> table = {
        make<settings::InternalTunInboundSettings>("tun"),
        make<settings::InternalCatInboundSettings>("cat"),
        make<settings::InternalQuicInboundSettings>("quic"),
        make<settings::InternalWebSocketInboundSettings>("ws"),
        make<settings::InternalTlsInboundSettings>("tls"),
        make<settings::InternalShadowsocksInboundSettings>("shadowsocks"),
        make<settings::InternalTrojanInboundSettings>("trojan"),
        make<settings::InternalChainInboundSettings>("chain"),
        make<settings::InternalAMuxInboundSettings>("amux"),
    };
    return find_message(table, protocol);
}

MessagePtr outbound_message(std::string_view protocol) {
    // Names such as "tls" and "chain" stand in both tables with different message types, so the
    // lookup has to follow the direction of the entry.
    static const std::vector<Factory> table = {
        make<settings::InternalRedirectOutboundSettings>("redirect"),
        make<settings::InternalSocksOutboundSettings>("socks"),
        make<settings::InternalShadowsocksOutboundSettings>("shadowsocks"),
        make<settings::InternalObfsOutboundSettings>("obfs"),
        make<settings::InternalTrojanOutboundSettings>("trojan"),
        make<settings::InternalVMessOutboundSettings>("vmess"),
        make<settings::InternalTlsOutboundSettings>("tls"),
        make<settings::InternalWebSocketOutboundSettings>("ws"),
        make<settings::InternalQuicOutboundSettings>("quic"),
        make<settings::InternalAMuxOutboundSettings>("amux"),
        make<settings::InternalTryAllOutboundSettings>("tryall"),
        make<settings::InternalStaticOutboundSettings>("static"),
        make<settings::InternalFailOverOutboundSettings>("failover"),
        make<settings::InternalChainOutboundSettings>("chain"),
        make<settings::InternalSelectOutboundSettings>("select"),
        make<settings::InternalPluginOutboundSettings>("plugin"),
    };
    return find_message(table, protocol);
}

// Secrets stay out of anything printed; an empty value is shown as it is so that "unset" shows.
void mask_secrets(Json& j) {
    // Compared with the whole key, as spelled in the proto definition, so a new secret field needs
    // its name added here.
    static constexpr std::string_view secret_keys[] = {"password", "passwords", "uuid"};
    for (auto& [key, value] : j.items()) {
        if (std::find(std::begin(secret_keys), std::end(secret_keys), key) == std::end(secret_keys))
            continue;
        // A masked array keeps its length: two passwords show as two "<redacted>" items, so the
        // count can still be read.
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) value = "<redacted>";
        if (value.is_array())
            for (auto& item : value) item = "<redacted>";
    }
}

void put_settings(Json& entry, const std::string& bytes, MessagePtr message) {
    // Without a message type the bytes cannot be interpreted, so only their number is shown: 12
    // bytes give "settings_bytes": 12, and none give an empty object.
    if (!message) {
        if (bytes.empty())
            entry["settings"] = Json::object();
        else
            entry["settings_bytes"] = bytes.size();
        return;
    }
    if (auto r = decode_settings_into(bytes, *message); !r) {
        entry["settings_error"] = r.error().message;
        return;
    }
    google::protobuf::util::JsonPrintOptions opts;
    // Protobuf otherwise leaves out fields that hold their default, and a zero or an empty
    // password would vanish from the dump.
    opts.always_print_primitive_fields = true;
    // Keeps names as the proto definition has them instead of lowerCamelCase; mask_secrets
    // compares against these keys.
    opts.preserve_proto_field_names = true;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(*message, &text, opts).ok()) {
        entry["settings_error"] = "cannot print settings";
        return;
    }
    // The printer yields only text, so it is parsed again to be masked and nested as a tree.
    // Masking has to come before the move into the entry.
    auto settings = Json::parse(text);
    mask_secrets(settings);
    entry["settings"] = std::move(settings);
}

std::string_view level_name(InternalLogLevel l) {
    // With no default label, a compiler can warn when a new level lacks a case; the return after
    // the switch serves values outside the enumerators.
    switch (l) {
        case InternalLogLevel::Info: return "info";
        case InternalLogLevel::Trace: return "trace";
        case InternalLogLevel::Debug: return "debug";
        case InternalLogLevel::Warn: return "warn";
        case InternalLogLevel::Error: return "error";
    }
    return "info";
}

std::string_view domain_type_name(InternalDomainType t) {
    switch (t) {
        case InternalDomainType::Plain: return "plain";
        case InternalDomainType::Domain: return "domain";
        case InternalDomainType::Full: return "full";
    }
    return "plain";
}

Json rule_json(const InternalRule& r) {
    // Created as an array explicitly, since a default Json is null and a rule without domains
    // would then print null instead of [].
    Json domains = Json::array();
    for (const auto& d : r.domains)
        domains.push_back({{"type", domain_type_name(d.type)}, {"value", d.value}});
    Json mmdbs = Json::array();
    for (const auto& m : r.mmdbs)
        mmdbs.push_back({{"file", m.file}, {"country_code", m.country_code}});
    return {{"target_tag", r.target_tag},    {"domains", domains},
            {"ip_cidrs", r.ip_cidrs},        {"mmdbs", mmdbs},
            {"port_ranges", r.port_ranges},  {"networks", r.networks},
            {"inbound_tags", r.inbound_tags}};
}

}  // namespace

std::string dump_config_json(const InternalConfig& config) {
    Json root = Json::object();

    Json inbounds = Json::array();
    for (const auto& in : config.inbounds) {
        // Keys print in the order written here, because ordered_json keeps insertion order.
        Json e = {
            {"tag", in.tag}, {"protocol", in.protocol}, {"address", in.address}, {"port", in.port}};
        put_settings(e, in.settings, inbound_message(in.protocol));
        inbounds.push_back(std::move(e));
    }
    root["inbounds"] = std::move(inbounds);

    Json outbounds = Json::array();
    for (const auto& out : config.outbounds) {
        Json e = {{"tag", out.tag}, {"protocol", out.protocol}};
        put_settings(e, out.settings, outbound_message(out.protocol));
        outbounds.push_back(std::move(e));
    }
    root["outbounds"] = std::move(outbounds);

    // A section that is absent prints as null, which tells it apart from one that is present with
    // default values; router and dns below do the same.
    if (config.log)
        root["log"] = {
            {"level", level_name(config.log->level)},
            {"output", config.log->output == InternalLogOutput::File ? "file" : "console"},
            {"output_file", config.log->output_file}};
    else
        root["log"] = nullptr;

    if (config.router) {
        Json rules = Json::array();
        for (const auto& r : config.router->rules) rules.push_back(rule_json(r));
        root["router"] = {{"rules", std::move(rules)},
                          {"domain_resolve", config.router->domain_resolve}};
    } else {
        root["router"] = nullptr;
    }

    if (config.dns) {
        Json hosts = Json::object();
        // Each host name becomes a key with its list of addresses as the value.
        for (const auto& [host, ips] : config.dns->hosts) hosts[host] = ips.values;
        root["dns"] = {{"servers", config.dns->servers}, {"hosts", std::move(hosts)}};
    } else {
        root["dns"] = nullptr;
    }
    // Indents by two spaces. The library throws here on a string that is not valid UTF-8, so tags
    // and values must be UTF-8 by this point.
    return root.dump(2);
}

}  // namespace vintrel::config
