// The rule router: which outbound a session takes.
#pragma once

#include "app/dns_client.h"
#include "common/locked.h"
#include "config/internal_config.h"
#include "session.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::app {

class Condition {
public:
    virtual ~Condition() = default;
    virtual bool apply(const Session& session) const = 0;
};
using ConditionPtr = std::unique_ptr<const Condition>;

struct RouteRule {
    std::string target;
    ConditionPtr condition;  // always a ConditionAnd
};

class RuleRouter {
public:
    RuleRouter(std::vector<RouteRule> rules, SharedDnsClient dns_client, bool domain_resolve)
        : rules(std::move(rules)), dns_client(std::move(dns_client)), domain_resolve(domain_resolve) {}

    // The target of the first rule that applies; when none does and the destination is a domain,
    // with domain_resolve on, the rules again against its first resolved address. Errors: "no
    // matching rules", "lookup <domain> failed: <error>". The caller holds the read lock (the
    // look-up's own queries are routed too, and the lock never makes them wait for a writer).
    Task<Result<std::string>> pick_route(const Session& session) const;

    std::vector<RouteRule> rules;
    SharedDnsClient dns_client;
    bool domain_resolve = false;
};

using SharedRouter = common::SharedLocked<RuleRouter>;

SharedRouter new_rule_router(const std::optional<config::InternalRouter>& router, SharedDnsClient dns_client);

// Appends the rules it can build, in order; bad entries are logged and left out.
void load_rules(std::vector<RouteRule>& rules, std::vector<config::InternalRule> input);
// Replaces the rules; without a router section the list is emptied and domain_resolve kept. The
// caller holds the write lock.
void reload_rules(RuleRouter& router, const std::optional<config::InternalRouter>& section);

// "80-443" (an optional "+" before each number), or the error "invalid port range".
Result<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view text);

struct IpNetwork {
    boost::asio::ip::address address;
    unsigned prefix = 0;
    bool contains(const boost::asio::ip::address& a) const;
    std::string to_string() const;
};
// An address with an optional "/prefix"; no bits may be set beyond the prefix.
Result<IpNetwork> parse_ip_network(std::string_view text);

}  // namespace vintrel::app
