/*
 * Turns the configured routing rules into trees of conditions and picks the target tag of the
 * first rule whose tree holds for a session. Loading builds a fresh rule list, which is then
 * published behind a shared pointer to const: a reload swaps the pointer and leaves the list that
 * running picks hold untouched. A pick copies the router under a shared lock, lets the lock go and
 * matches on the copy. When a domain destination matches nothing and resolving is on, the name is
 * looked up and the list is walked a second time with the first address found.
 */
#include "app/router.h"

#include "common/ip_literal.h"
#include "common/log.h"
#include "common/regular_file.h"

#include <fmt/format.h>
#include <maxminddb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

namespace vintrel::app {

namespace ip = boost::asio::ip;

namespace {

constexpr const char* kTarget = "vintrel::app::router";

using MmdbReader = std::shared_ptr<MMDB_s>;

// A GeoIP database is mapped, not read: the cap only keeps a file that is plainly something else
// (a disk image by mistake) out, and leaves room for the largest city databases.
constexpr std::size_t kMaxGeoIpFileSize = std::size_t{1} << 30;

// The descriptor only has to live until MMDB_open() returns, since a mapping outlasts the
// descriptor it was made from. On failure the unique_ptr frees the bare struct; MMDB_close() is
// for databases that opened.
Result<MmdbReader> open_mmdb(const std::string& path) {
    // The library opens the file by name, which would wait on a FIFO: it gets the file already
    // opened and checked here, by the descriptor's own name.
    auto fd = common::open_regular_file(path, kMaxGeoIpFileSize);
    if (!fd) return fail(std::move(fd.error()));
    const auto by_fd = fmt::format("/proc/self/fd/{}", fd->get());
    auto db = std::make_unique<MMDB_s>();
    int st = MMDB_open(by_fd.c_str(), MMDB_MODE_MMAP, db.get());
    if (st != MMDB_SUCCESS) {
        std::string why = MMDB_strerror(st);
        // Only this status leaves its cause in errno, so the system's text is added for it alone.
        if (st == MMDB_IO_ERROR) why += fmt::format(" ({})", std::strerror(errno));
        return fail_other(why);
    }
    // The deleter closes before it frees, because MMDB_close() unmaps through the struct. The last
    // matcher holding the reader triggers it, so a reload does not unmap a database that a running
    // pick still uses.
    return MmdbReader(db.release(), [](MMDB_s* p) {
        MMDB_close(p);
        delete p;
    });
}

// The cast to unsigned char matters: tolower() is undefined for negative values, which a plain
// char above 0x7F may have.
std::string ascii_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits at each dot and keeps empty labels: "a.b" gives "a" and "b", ".com" gives "" and "com",
// and an empty string gives one empty label. The results are views, so the text behind s must
// outlive them.
std::vector<std::string_view> labels(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        out.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Holds when the destination is an address whose country code in the database equals the
// configured one, whatever the case. A domain destination, a failed lookup, an address without an
// entry and an entry without a country all count as no match, not as an error. The lowered code is
// made from country_code_, so that member has to stay declared before lower_code_.
class GeoIpMatcher final : public Condition {
public:
    GeoIpMatcher(MmdbReader reader, std::string code)
        : reader_(std::move(reader)),
          country_code_(std::move(code)),
          lower_code_(ascii_lower(country_code_)) {}
    bool apply(const Session& s) const override {
        if (!s.destination.is_ip()) return false;
        const auto addr = s.destination.ip().ip;
        // Zeroed first, so the port and the other fields not set below hold no stray bytes. The
        // address bytes are copied in network order, as the socket structures expect.
        sockaddr_storage ss{};
        if (addr.is_v4()) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            auto b = addr.to_v4().to_bytes();
            std::memcpy(&sin->sin_addr, b.data(), 4);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            auto b = addr.to_v6().to_bytes();
            std::memcpy(&sin6->sin6_addr, b.data(), 16);
        }
        int err = 0;
        auto res =
            MMDB_lookup_sockaddr(reader_.get(), reinterpret_cast<const sockaddr*>(&ss), &err);
        // Both checks are needed: err reports a lookup that could not be done, such as an IPv6
        // address in an IPv4-only database, while found_entry is false for a sound lookup that
        // found nothing.
        if (err != MMDB_SUCCESS || !res.found_entry) return false;
        MMDB_entry_data_s data;
        if (MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS)
            return false;
        if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
        // The string points into the mapped database and has no terminating zero, so its length
        // must come from data_size.
        if (ascii_lower(std::string(data.utf8_string, data.data_size)) != lower_code_) return false;
        VLOG_DEBUG(kTarget, "[{}] matches geoip code [{}]", addr.to_string(), country_code_);
        return true;
    }

private:
    MmdbReader reader_;
    std::string country_code_;
    std::string lower_code_;
};

// Holds when one of the networks contains the destination address. With no networks it never
// holds, and a domain destination fails until the router has resolved it.
class IpCidrMatcher final : public Condition {
public:
    explicit IpCidrMatcher(std::vector<IpNetwork> cidrs) : cidrs_(std::move(cidrs)) {}
    bool apply(const Session& s) const override {
        if (!s.destination.is_ip()) return false;
        const auto& a = s.destination.ip().ip;
        for (const auto& n : cidrs_) {
            if (n.contains(a)) {
                VLOG_DEBUG(kTarget, "[{}] matches ip-cidr [{}]", a.to_string(), n.to_string());
                return true;
            }
        }
        return false;
    }

private:
    std::vector<IpNetwork> cidrs_;
};

class InboundTagMatcher final : public Condition {
public:
    explicit InboundTagMatcher(std::vector<std::string> tags) : tags_(std::move(tags)) {}
    bool apply(const Session& s) const override {
        for (const auto& t : tags_) {
            if (t == s.inbound_tag) {
                VLOG_DEBUG(kTarget, "[{}] matches inbound tag [{}]", s.inbound_tag, t);
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> tags_;
};

class NetworkMatcher final : public Condition {
public:
    explicit NetworkMatcher(std::vector<Network> networks) : networks_(std::move(networks)) {}
    bool apply(const Session& s) const override {
        for (auto n : networks_) {
            if (n == s.network) {
                VLOG_DEBUG(kTarget, "[{}] matches network [{}]", network_name(s.network),
                           network_name(n));
                return true;
            }
        }
        return false;
    }

private:
    std::vector<Network> networks_;
};

// Both ends belong to the range, so 80-80 matches port 80 alone. The port is read from domain and
// address destinations alike.
class PortRangeMatcher final : public Condition {
public:
    PortRangeMatcher(std::uint16_t min, std::uint16_t max) : min_port_(min), max_port_(max) {}
    bool apply(const Session& s) const override {
        auto p = s.destination.port();
        if (p < min_port_ || p > max_port_) return false;
        VLOG_DEBUG(kTarget, "[{}] matches port range [{}-{}]", p, min_port_, max_port_);
        return true;
    }

private:
    std::uint16_t min_port_, max_port_;
};

// Finds the keyword anywhere in the host, across dots too: "ample.c" matches "example.com". The
// comparison is by bytes, so case matters.
class DomainKeywordMatcher final : public Condition {
public:
    explicit DomainKeywordMatcher(std::string keyword) : keyword_(std::move(keyword)) {}
    bool apply(const Session& s) const override {
        if (!s.destination.is_domain()) return false;
        const auto& d = s.destination.domain().host;
        if (d.find(keyword_) == std::string::npos) return false;
        VLOG_DEBUG(kTarget, "[{}] matches domain keyword [{}]", d, keyword_);
        return true;
    }

private:
    std::string keyword_;
};

class DomainSuffixMatcher final : public Condition {
public:
    explicit DomainSuffixMatcher(std::string suffix)
        : suffix_(std::move(suffix)), suffix_labels_(labels(suffix_)) {}
    bool apply(const Session& s) const override {
        if (!s.destination.is_domain()) return false;
        const auto& d = s.destination.domain().host;
        auto dl = labels(d);
        // Must come before the comparison, which reads as many labels from the host as the suffix
        // has and would run past a shorter host.
        if (suffix_labels_.size() > dl.size()) return false;
        // Label by label from the right, empty labels included.
        if (!std::equal(suffix_labels_.rbegin(), suffix_labels_.rend(), dl.rbegin())) return false;
        VLOG_DEBUG(kTarget, "[{}] matches domain suffix [{}]", d, suffix_);
        return true;
    }

private:
    std::string suffix_;
    std::vector<std::string_view> suffix_labels_;  // views into suffix_
};

class DomainFullMatcher final : public Condition {
public:
    explicit DomainFullMatcher(std::string value) : value_(std::move(value)) {}
    bool apply(const Session& s) const override {
        if (!s.destination.is_domain() || s.destination.domain().host != value_) return false;
        VLOG_DEBUG(kTarget, "{} matches domain [{}]", s.destination.domain().host, value_);
        return true;
    }

private:
    std::string value_;
};

// Stops at the first condition that fails. With no conditions it holds for every session, which is
// why load_rules() refuses a rule that ends up with none.
class ConditionAnd final : public Condition {
public:
    std::vector<ConditionPtr> conditions;
    bool apply(const Session& s) const override {
        for (const auto& c : conditions)
            if (!c->apply(s)) return false;
        return true;
    }
};

// Stops at the first condition that holds. With no conditions it never holds, so a rule whose port
// ranges were all rejected matches nothing.
class ConditionOr final : public Condition {
public:
    std::vector<ConditionPtr> conditions;
    bool apply(const Session& s) const override {
        for (const auto& c : conditions)
            if (c->apply(s)) return true;
        return false;
    }
};

// from_chars() takes no plus sign, so one is removed first: "+80" gives 80, "++80" gives nothing.
// A number above 65535, trailing text and an empty string give nothing as well.
std::optional<std::uint16_t> parse_port(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint16_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// Order decides: the first rule that applies wins. The pointer refers into rules and is good only
// while that list lives; null means no rule applied.
const std::string* match_rules(const RouteRules& rules, const Session& s) {
    for (const auto& r : rules)
        if (r.condition->apply(s)) return &r.target;
    return nullptr;
}

}  // namespace

// Needs exactly one dash and a number on each side: "1000-2000" is accepted, while "80", "-80" and
// "2000-1000" are refused. A single port is written "80-80".
Result<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos)
        return fail_other("invalid port range");
    auto lo = parse_port(text.substr(0, dash));
    auto hi = parse_port(text.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return fail_other("invalid port range");
    return std::pair{*lo, *hi};
}

// The families must agree, so an IPv4-mapped IPv6 address is not inside an IPv4 network. Needs a
// prefix no longer than the address, as parse_ip_network() ensures.
bool IpNetwork::contains(const ip::address& a) const {
    if (a.is_v4() != address.is_v4()) return false;
    auto mask_eq = [&](auto x, auto y) {
        unsigned full = prefix / 8, rest = prefix % 8;
        for (unsigned i = 0; i < full; ++i)
            if (x[i] != y[i]) return false;
        // For a full-length prefix x[full] would lie past the end of the array, so this return has
        // to come first.
        if (rest == 0) return true;
        auto m = static_cast<std::uint8_t>(0xFF << (8 - rest));
        return (x[full] & m) == (y[full] & m);
    };
    if (a.is_v4()) return mask_eq(a.to_v4().to_bytes(), address.to_v4().to_bytes());
    return mask_eq(a.to_v6().to_bytes(), address.to_v6().to_bytes());
}

std::string IpNetwork::to_string() const {
    return fmt::format("{}/{}", address.to_string(), prefix);
}

Result<IpNetwork> parse_ip_network(std::string_view text) {
    auto slash = text.find('/');
    auto literal = common::parse_ip_literal(text.substr(0, slash));
    if (!literal) return fail_other("invalid IP address syntax");
    const auto a = *literal;
    const unsigned max = a.is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string_view::npos) {
        auto p = text.substr(slash + 1);
        auto [end, pec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        if (p.empty() || pec != std::errc() || end != p.data() + p.size())
            return fail_other("invalid prefix length");
        if (prefix > max) return fail_other("invalid prefix length");
    }
    IpNetwork n{a, prefix};
    // Bits beyond the prefix must be zero.
    if (prefix < max) {
        auto zeroed = [&]() -> ip::address {
            if (a.is_v4()) {
                auto b = a.to_v4().to_bytes();
                for (unsigned i = 0; i < 32; ++i)
                    if (i >= prefix) b[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
                return ip::address_v4(b);
            }
            auto b = a.to_v6().to_bytes();
            for (unsigned i = 0; i < 128; ++i)
                if (i >= prefix) b[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
            return ip::address_v6(b);
        }();
        if (zeroed != a) return fail_other("host bits set beyond the prefix");
    }
    return n;
}

// Appends one RouteRule per usable input rule, in input order, which is also the matching order.
// Different kinds of condition must all hold, while the domains, networks, CIDRs, port ranges or
// inbound tags within one kind are alternatives. Each GeoIP entry joins the outer conjunction on
// its own. A malformed entry is skipped and does not stop the load.
void load_rules(std::vector<RouteRule>& rules, std::vector<config::InternalRule> input) {
    // Readers are shared by the matchers of one load that name the same path; each load opens its
    // files afresh.
    std::map<std::string, MmdbReader> readers;
    for (auto& rule : input) {
        auto all = std::make_unique<ConditionAnd>();
        if (!rule.domains.empty()) {
            auto any = std::make_unique<ConditionOr>();
            for (auto& d : rule.domains) {
                // The three types differ in strictness: Plain looks for a substring, Domain for
                // trailing labels, and Full for the exact host.
                switch (d.type) {
                    case config::InternalDomainType::Plain:
                        any->conditions.push_back(
                            std::make_unique<DomainKeywordMatcher>(std::move(d.value)));
                        break;
                    case config::InternalDomainType::Domain:
                        any->conditions.push_back(
                            std::make_unique<DomainSuffixMatcher>(std::move(d.value)));
                        break;
                    case config::InternalDomainType::Full:
                        any->conditions.push_back(
                            std::make_unique<DomainFullMatcher>(std::move(d.value)));
                        break;
                }
            }
            all->conditions.push_back(std::move(any));
        }
        if (!rule.ip_cidrs.empty()) {
            std::vector<IpNetwork> nets;
            for (const auto& t : rule.ip_cidrs) {
                auto n = parse_ip_network(t);
                if (!n) {
                    VLOG_DEBUG(kTarget, "parsing cidr {} failed: {}", t, n.error().message);
                    continue;
                }
                nets.push_back(*n);
            }
            // Kept even when empty: the rule then never applies.
            all->conditions.push_back(std::make_unique<IpCidrMatcher>(std::move(nets)));
        }
        for (auto& m : rule.mmdbs) {
            auto it = readers.find(m.file);
            if (it == readers.end()) {
                auto r = open_mmdb(m.file);
                if (!r) {
                    VLOG_WARN(kTarget, "open mmdb file {} failed: {}", m.file, r.error().message);
                    continue;
                }
                // Only a reader that opened is remembered, so a later rule naming a path that
                // failed tries it again.
                it = readers.emplace(m.file, *r).first;
            }
            all->conditions.push_back(
                std::make_unique<GeoIpMatcher>(it->second, std::move(m.country_code)));
        }
        if (!rule.port_ranges.empty()) {
            auto any = std::make_unique<ConditionOr>();
            for (const auto& t : rule.port_ranges) {
                auto r = parse_port_range(t);
                if (!r) {
                    VLOG_WARN(kTarget, "failed to add port range matcher: {}", r.error().message);
                    continue;
                }
                any->conditions.push_back(std::make_unique<PortRangeMatcher>(r->first, r->second));
            }
            all->conditions.push_back(std::move(any));
        }
        if (!rule.networks.empty()) {
            std::vector<Network> nets;
            for (const auto& t : rule.networks) {
                auto up = t;
                for (auto& c : up)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // Names other than these two are ignored. If none is left, the matcher is still
                // added with an empty list and the rule never applies.
                if (up == "TCP") nets.push_back(Network::Tcp);
                if (up == "UDP") nets.push_back(Network::Udp);
            }
            all->conditions.push_back(std::make_unique<NetworkMatcher>(std::move(nets)));
        }
        if (!rule.inbound_tags.empty())
            all->conditions.push_back(
                std::make_unique<InboundTagMatcher>(std::move(rule.inbound_tags)));

        if (all->conditions.empty()) {
            VLOG_WARN(kTarget, "empty rule at target {}", rule.target_tag);
            continue;
        }
        // A rule with domains is excluded even if it also names addresses: its domain part cannot
        // hold once the destination has become an address. Reading the lists here is sound because
        // only strings inside their elements were moved out above, not the vectors themselves.
        const bool by_address =
            rule.domains.empty() && (!rule.ip_cidrs.empty() || !rule.mmdbs.empty());
        rules.push_back(RouteRule{std::move(rule.target_tag), std::move(all), by_address});
    }
}

// Without a router section the rule list is empty and resolving is off, so each pick ends with "no
// matching rules".
SharedRouter new_rule_router(const std::optional<config::InternalRouter>& router,
                             SharedDnsClient dns_client) {
    RouteRules rules;
    if (router) load_rules(rules, router->rules);
    return common::make_locked<RuleRouter>(std::move(rules), std::move(dns_client),
                                           router ? router->domain_resolve : false);
}

// The new rules are fully built, files opened included, before the router is changed. A missing
// section leaves it with no rules.
void reload_rules(RuleRouter& router, const std::optional<config::InternalRouter>& section) {
    RouteRules fresh;
    if (section) load_rules(fresh, section->rules);
    apply_rules(router, std::move(fresh), section);
}

// Replaces the pointer rather than editing the list, so copies taken by running picks keep the old
// rules alive and unchanged. Picks copy a shared router under its shared lock, so the caller needs
// the exclusive lock there. Without a section domain_resolve keeps its value.
void apply_rules(RuleRouter& router, RouteRules rules,
                 const std::optional<config::InternalRouter>& section) {
    router.rules = std::make_shared<const RouteRules>(std::move(rules));
    if (section) router.domain_resolve = section->domain_resolve;
}

// The session is held by reference across the lookup and must outlive the task. The tag is copied
// into the result, so it does not depend on the rule list afterwards.
Task<Result<std::string>> RuleRouter::pick_route(const Session& session) const {
    VLOG_DEBUG(kTarget, "picking route for {}:{}", network_name(session.network),
               format_socks_addr(session.destination));
    if (auto* t = match_rules(*rules, session)) co_return *t;
    if (!session.destination.is_domain() || !domain_resolve)
        co_return fail_other("no matching rules");
    // The rules left are those that did not apply to the name; of them only one that looks at the
    // address can apply to the resolved copy, the rest would not apply again.
    if (std::ranges::none_of(*rules, &RouteRule::by_address))
        co_return fail_other("no matching rules");

    const auto& domain = session.destination.domain();
    auto ips = co_await lookup(dns_client, domain.host, &session);
    if (!ips)
        co_return fail_other(fmt::format("lookup {} failed: {}", domain.host, ips.error().message));
    if (ips->empty()) co_return fail_other("no matching rules");
    // Works on a copy, so the caller's session keeps its domain name. Only the first address is
    // tried, with the original port, and the other fields still count for rules that combine an
    // address with a port, network or inbound tag.
    Session resolved = session;
    resolved.destination = SocksAddr(SocketAddr(ips->front(), domain.port));
    VLOG_TRACE(kTarget, "re-matching with resolved ip [{}] for [{}]", ips->front().to_string(),
               domain.host);
    if (auto* t = match_rules(*rules, resolved)) co_return *t;
    co_return fail_other("no matching rules");
}

// The lock covers only the copy, not the lookup: held across a slow DNS query, it would keep a
// reload waiting. The copy lives in this coroutine's frame until the inner task is done.
Task<Result<std::string>> pick_route(const SharedRouter& router, const Session& session) {
    std::optional<RuleRouter> copy;
    {
        auto guard = co_await router->mutex.lock_shared();
        copy.emplace(router->inner);
    }
    co_return co_await copy->pick_route(session);
}

}  // namespace vintrel::app
