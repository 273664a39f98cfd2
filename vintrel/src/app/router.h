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
    // It names IP ranges or GeoIP countries and no domains: only such a rule can apply to a
    // resolved address where it did not apply to the name.
    bool by_address = false;
};

using RouteRules = std::vector<RouteRule>;

// Cheap to copy: the rules are never changed once built, only replaced whole, so a copy taken
// under the read lock keeps a route choice's rules alive and unchanged after the lock is released.
class RuleRouter {
public:
    RuleRouter(RouteRules rules, SharedDnsClient dns_client, bool domain_resolve)
        : rules(std::make_shared<const RouteRules>(std::move(rules))),
          dns_client(std::move(dns_client)),
          domain_resolve(domain_resolve) {}

    // The target of the first rule that applies; when none does and the destination is a domain,
    // with domain_resolve on, the rules again against its first resolved address, provided some
    // rule could apply to an address (without one the answer could change nothing, and the name
    // is not looked up). Errors: "no matching rules", "lookup <domain> failed: <error>". Reads
    // this router throughout, look-up included: the engine calls it on a copy (the pick_route
    // below).
    Task<Result<std::string>> pick_route(const Session& session) const;

    std::shared_ptr<const RouteRules> rules;  // never null
    SharedDnsClient dns_client;
    bool domain_resolve = false;
};

using SharedRouter = common::SharedLocked<RuleRouter>;

// The route choice of a session: takes the read lock only to copy the router and chooses on the
// copy. The look-up's own queries are routed too, and a reload waits for the write lock; holding
// the lock across the look-up would make the reload wait for the DNS servers. A choice that began
// before a reload ends with the rules it began with.
Task<Result<std::string>> pick_route(const SharedRouter& router, const Session& session);

SharedRouter new_rule_router(const std::optional<config::InternalRouter>& router,
                             SharedDnsClient dns_client);

// Appends the rules it can build, in order; bad entries are logged and left out.
void load_rules(std::vector<RouteRule>& rules, std::vector<config::InternalRule> input);
// Puts new rules in place of the old, which live on in the route choices still using them;
// without a router section the list is emptied and domain_resolve kept. The caller holds the
// write lock.
void reload_rules(RuleRouter& router, const std::optional<config::InternalRouter>& section);
// The applying half of reload_rules, for rules load_rules built beforehand; cannot fail.
void apply_rules(RuleRouter& router, RouteRules rules,
                 const std::optional<config::InternalRouter>& section);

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
