// The one configuration record every reader produces and every engine part is built from.
// It only lives in memory: the per-protocol `settings` bytes inside it are the only encoded parts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::config {

struct InternalInbound {
    std::string tag;
    std::string protocol;
    std::string address;
    // 0: no listener of its own, only an actor of a composite inbound.
    std::uint32_t port = 0;
    // The protocol's settings message, encoded; empty for protocols without one.
    std::string settings;

    friend bool operator==(const InternalInbound&, const InternalInbound&) = default;
};

struct InternalOutbound {
    std::string tag;
    std::string protocol;
    std::string settings;

    friend bool operator==(const InternalOutbound&, const InternalOutbound&) = default;
};

enum class InternalLogLevel : std::uint8_t { Info = 0, Trace = 1, Debug = 2, Warn = 3, Error = 4 };
enum class InternalLogOutput : std::uint8_t { Console = 0, File = 1 };

struct InternalLog {
    InternalLogLevel level = InternalLogLevel::Info;
    InternalLogOutput output = InternalLogOutput::Console;
    std::string output_file;  // used only when output is File

    friend bool operator==(const InternalLog&, const InternalLog&) = default;
};

enum class InternalDomainType : std::uint8_t {
    Plain = 0,   // the value occurs anywhere in the host name
    Domain = 1,  // the host name ends with the value, label by label
    Full = 2,    // the host name equals the value
};

struct InternalDomain {
    InternalDomainType type = InternalDomainType::Plain;
    std::string value;

    friend bool operator==(const InternalDomain&, const InternalDomain&) = default;
};

struct InternalMmdb {
    std::string file;
    std::string country_code;

    friend bool operator==(const InternalMmdb&, const InternalMmdb&) = default;
};

// Entries within one list are alternatives; every non-empty list (and every mmdb entry) must apply.
struct InternalRule {
    std::string target_tag;
    std::vector<InternalDomain> domains;
    std::vector<std::string> ip_cidrs;
    std::vector<InternalMmdb> mmdbs;
    std::vector<std::string> port_ranges;
    std::vector<std::string> networks;
    std::vector<std::string> inbound_tags;

    friend bool operator==(const InternalRule&, const InternalRule&) = default;
};

struct InternalRouter {
    std::vector<InternalRule> rules;
    bool domain_resolve = false;

    friend bool operator==(const InternalRouter&, const InternalRouter&) = default;
};

struct InternalDnsIps {
    std::vector<std::string> values;

    friend bool operator==(const InternalDnsIps&, const InternalDnsIps&) = default;
};

struct InternalDns {
    std::vector<std::string> servers;
    std::map<std::string, InternalDnsIps> hosts;

    friend bool operator==(const InternalDns&, const InternalDns&) = default;
};

struct InternalConfig {
    std::vector<InternalInbound> inbounds;
    // The first outbound is the default route.
    std::vector<InternalOutbound> outbounds;
    std::optional<InternalLog> log;
    std::optional<InternalRouter> router;
    std::optional<InternalDns> dns;
    // What the reader passed over or could not use, one text per line or item ("line 7: ..."),
    // for the caller to log once its log output is set up. Not part of the configuration itself.
    std::vector<std::string> warnings;

    friend bool operator==(const InternalConfig& a, const InternalConfig& b) {
        return a.inbounds == b.inbounds && a.outbounds == b.outbounds && a.log == b.log &&
               a.router == b.router && a.dns == b.dns;
    }
};

}  // namespace vintrel::config
