/*
 * Drives the router from rule loading to the chosen outbound tag, using real rule objects but
 * faked sessions, DNS answers and country database. The early tests turn InternalRule values into
 * RouteRule lists with load_rules and route hand-made sessions through a RuleRouter with look-ups
 * off. The later ones build a shared router with new_rule_router and a DnsClient whose queries go
 * to an in-process dispatcher, so the number of sessions that dispatcher saw tells how many
 * look-ups a choice cost. The last two tests interleave a route choice with a reload on the
 * router's read-write lock, and there the order of locking, waiting and releasing is what is being
 * tested.
 */
#include "app/router.h"

#include "app/fake_dns.h"
#include "app/fakes.h"
#include "app/mmdb_writer.h"
#include "common/race.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace vintrel::app {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;
using config::InternalDomain;
using config::InternalDomainType;
using config::InternalRule;
using testing::LogCapture;
using testing::run_task;

// Passed to LogCapture::messages, whose entries are compared with whole message texts below, so
// they carry no level or timestamp.
constexpr const char* kTarget = "vintrel::app::router";

// Builds the session to be routed. The default inbound tag "http" is what the inbound tag cases
// match against, and the default network is what the "tcp" rules match.
Session to(const std::string& host, std::uint16_t port, Network net = Network::Tcp,
           std::string inbound = "http") {
    Session s;
    s.source = SocketAddr(ip::make_address("127.0.0.1"), 40000);
    s.destination = *socks_addr_from_host_port(host, port);
    s.network = net;
    s.inbound_tag = std::move(inbound);
    return s;
}

// A client with no servers or dispatcher set. It suits tests that pick a route only while
// resolving is switched off.
SharedDnsClient unused_dns() {
    return common::make_locked<DnsClient>();
}

// Returns a rule with a target and no condition. load_rules drops such a rule as empty, so a
// caller has to add at least one condition if the rule is to survive loading.
InternalRule rule(std::string target) {
    InternalRule r;
    r.target_tag = std::move(target);
    return r;
}

// Runs the choice to its end on io before returning, so the references to the router and session
// stay valid for the whole coroutine. It takes no lock, which is fine here because nothing else
// touches the router meanwhile.
Result<std::string> pick(asio::io_context& io, const RuleRouter& r, const Session& s) {
    return run_task(io, r.pick_route(s));
}

// Owns a small country database on disk for as long as the object lives. The process id in the
// name keeps test processes running side by side apart; two objects in one process would share the
// path, and the first destroyed would delete the other's file.
class MmdbFile {
public:
    MmdbFile() {
        path = (std::filesystem::temp_directory_path() /
                ("vintrel-geo-" + std::to_string(::getpid()) + ".mmdb"))
                   .string();
        testing::write_country_mmdb(
            path,
            {{"203.0.113.0", 24, "CN"}, {"198.51.100.0", 25, "JP"}, {"2001:db8:1::", 48, "CN"}});
    }
    ~MmdbFile() { std::filesystem::remove(path); }
    std::string path;
};

// One row of the table: a single rule, a session, and whether the rule is expected to take that
// session. The text in what labels a failing row.
struct MatchCase {
    const char* what;
    InternalRule rule;
    Session session;
    bool applies;
};

// Gives each row a router holding that one rule, so a returned tag can come from nowhere else and
// a miss must end in the "no matching rules" error.
TEST(RuleRouter, EachConditionKind) {
    asio::io_context io;
    MmdbFile geo;
    auto domains = [](InternalDomainType t, std::string v) {
        auto r = rule("t");
        r.domains.push_back(InternalDomain{t, std::move(v)});
        return r;
    };
    // Takes a pointer to member, so one helper fills whichever string list of InternalRule the row
    // names: ip_cidrs, port_ranges, networks or inbound_tags.
    auto with = [](auto field, std::vector<std::string> v) {
        auto r = rule("t");
        r.*field = std::move(v);
        return r;
    };
    // Adds one database entry per country code, each with the same file. Entries in this list are
    // combined differently from the others, as the "CN", "JP" row shows.
    auto geoip = [&](std::vector<std::string> codes) {
        auto r = rule("t");
        for (auto& c : codes) r.mmdbs.push_back({geo.path, c});
        return r;
    };
    using D = InternalDomainType;
    const std::vector<MatchCase> cases = {
        {"full", domains(D::Full, "exact.test"), to("exact.test", 80), true},
        {"full is exact", domains(D::Full, "exact.test"), to("www.exact.test", 80), false},
        {"suffix itself", domains(D::Domain, "example.com"), to("example.com", 443), true},
        {"suffix sub", domains(D::Domain, "example.com"), to("cdn.example.com", 443), true},
        {"suffix not inside a label", domains(D::Domain, "example.com"), to("myexample.com", 443),
         false},
        {"suffix vs trailing dot", domains(D::Domain, "example.com"), to("example.com.", 443),
         false},
        {"suffix longer than domain", domains(D::Domain, "example.com"), to("com", 443), false},
        {"leading-dot suffix", domains(D::Domain, ".com"), to("example.com", 443), false},
        {"suffix is case-sensitive", domains(D::Domain, "example.com"), to("Example.com", 443),
         false},
        {"suffix never an ip", domains(D::Domain, "1.1"), to("192.0.2.1.1", 1), true},
        {"keyword", domains(D::Plain, "ads"), to("myads.net", 80), true},
        {"keyword case-sensitive", domains(D::Plain, "ads"), to("myADS.net", 80), false},
        {"empty keyword, any domain", domains(D::Plain, ""), to("a.b", 80), true},
        {"empty keyword, no ip", domains(D::Plain, ""), to("192.0.2.1", 80), false},
        {"cidr v4", with(&InternalRule::ip_cidrs, {"192.168.0.0/16"}), to("192.168.7.9", 80), true},
        {"cidr single address", with(&InternalRule::ip_cidrs, {"192.0.2.1"}), to("192.0.2.1", 80),
         true},
        {"cidr v4 never v6", with(&InternalRule::ip_cidrs, {"0.0.0.0/0"}), to("2001:db8::1", 80),
         false},
        {"cidr v6 never v4", with(&InternalRule::ip_cidrs, {"::/0"}), to("192.0.2.1", 80), false},
        {"cidr mapped is v6", with(&InternalRule::ip_cidrs, {"192.168.0.0/16"}),
         to("::ffff:192.168.1.1", 80), false},
        {"cidr v6", with(&InternalRule::ip_cidrs, {"10.0.0.0/8", "2001:db8::/32"}),
         to("2001:db8:5::1", 80), true},
        {"cidr not a domain", with(&InternalRule::ip_cidrs, {"0.0.0.0/0"}), to("a.test", 80),
         false},
        {"cidr all invalid never applies", with(&InternalRule::ip_cidrs, {"10.0.0.1/8"}),
         to("10.0.0.1", 80), false},
        {"geoip upper", geoip({"CN"}), to("203.0.113.9", 443), true},
        {"geoip lower", geoip({"cn"}), to("203.0.113.9", 443), true},
        {"geoip v6", geoip({"CN"}), to("2001:db8:1::5", 443), true},
        {"geoip other country", geoip({"CN"}), to("198.51.100.9", 443), false},
        {"geoip absent address", geoip({"CN"}), to("192.0.2.1", 443), false},
        {"geoip not a domain", geoip({"CN"}), to("cn.test", 443), false},
        {"two geoip codes both must hold", geoip({"CN", "JP"}), to("203.0.113.9", 443), false},
        {"port range", with(&InternalRule::port_ranges, {"8000-8999"}), to("a.test", 8080), true},
        {"port range on ip", with(&InternalRule::port_ranges, {"1-10", "80-80"}),
         to("192.0.2.1", 80), true},
        {"port range outside", with(&InternalRule::port_ranges, {"80-80"}), to("192.0.2.1", 81),
         false},
        {"port 0 outside 1-65535", with(&InternalRule::port_ranges, {"1-65535"}),
         to("192.0.2.1", 0), false},
        {"network mixed case", with(&InternalRule::networks, {"tcp", "Udp"}),
         to("a.test", 1, Network::Udp), true},
        {"network unknown", with(&InternalRule::networks, {"icmp"}), to("a.test", 1), false},
        {"inbound tag", with(&InternalRule::inbound_tags, {"socks", "http"}), to("a.test", 1),
         true},
        {"inbound tag exact", with(&InternalRule::inbound_tags, {"HTTP"}), to("a.test", 1), false},
    };
    for (const auto& c : cases) {
        std::vector<RouteRule> rules;
        load_rules(rules, {c.rule});
        ASSERT_EQ(rules.size(), 1u) << c.what;
        RuleRouter r(std::move(rules), unused_dns(), false);
        auto got = pick(io, r, c.session);
        // Comparing has_value is enough, because with a single rule loaded there is no other
        // target to confuse it with.
        EXPECT_EQ(got.has_value(), c.applies) << c.what;
        if (!got) {
            EXPECT_EQ(got.error().message, "no matching rules") << c.what;
        }
    }
}

// Checks how conditions combine: different lists of a rule must all hold, the values inside a list
// are alternatives, and rules are tried in loading order.
TEST(RuleRouter, AndOfListsOrWithinAListFirstRuleWins) {
    asio::io_context io;
    LogCapture log;
    auto both = rule("both");
    // For other.test:443 the first domain fails, the second holds and so does the port, so this
    // rule wins although the later "any" rule would take the session as well.
    both.domains = {{InternalDomainType::Domain, "example.com"},
                    {InternalDomainType::Full, "other.test"}};
    both.port_ranges = {"443-443"};
    auto any = rule("any");
    any.networks = {"tcp"};
    std::vector<RouteRule> rules;
    load_rules(rules, {both, any});
    RuleRouter r(std::move(rules), unused_dns(), false);
    EXPECT_EQ(*pick(io, r, to("other.test", 443)), "both");
    EXPECT_EQ(*pick(io, r, to("other.test", 80)), "any");  // the domain applied, the port did not
    auto lines = log.messages(kTarget);
    // The matcher that applied logs even though its rule then failed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "other.test matches domain [other.test]"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[443] matches port range [443-443]"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[tcp] matches network [tcp]"), lines.end());
    // The choice announces the session before it tries a matcher, so this message from the first
    // of the two picks precedes all the others.
    EXPECT_EQ(lines.front(), "picking route for tcp:other.test:443");
}

// Bad entries must not stop loading. What matters is whether a rule is left with a matcher: one
// that matches nothing keeps the rule, while none at all drops it with a warning.
TEST(RuleRouter, LoadingSkipsAndReportsBadEntries) {
    LogCapture log;
    auto bad_cidr = rule("bad-cidr");
    // The three fail for different reasons: host bits set beyond the /8, an octet above 255, and a
    // prefix longer than 32 bits. The rule is still loaded.
    bad_cidr.ip_cidrs = {"10.0.0.1/8", "300.1.1.1", "10.0.0.0/33"};
    auto icmp = rule("icmp");
    icmp.networks = {"icmp"};
    auto missing = rule("missing-mmdb");
    // A database that cannot be opened yields no matcher, so this rule ends up as empty as the one
    // below and is dropped.
    missing.mmdbs = {{"/nonexistent/geo.mmdb", "CN"}, {"/nonexistent/geo.mmdb", "JP"}};
    auto empty = rule("empty");
    auto ports = rule("ports");
    // Seven of the eight are rejected: no dash, two dashes, reversed bounds, spaces, a bound above
    // 65535, a missing lower bound and the empty string. "+80-90" parses, since a leading plus is
    // accepted, and it gives the rule its matcher.
    ports.port_ranges = {"80", "1-2-3", "90-80", "80 - 90", "0-65536", "+80-90", "-80", ""};
    std::vector<RouteRule> rules;
    load_rules(rules, {bad_cidr, icmp, missing, empty, ports});
    // The survivors keep their relative order, which matters because the first matching rule wins.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].target, "bad-cidr");
    EXPECT_EQ(rules[1].target, "icmp");
    EXPECT_EQ(rules[2].target, "ports");

    auto lines = log.lines();
    // Works on full log lines, not on messages, because it needs the level. The spaces around the
    // level make it match as a separate word.
    auto count = [&](std::string_view level, std::string_view text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(std::string(" ") + std::string(level) + " ") != std::string::npos &&
                   l.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("DEBUG", "parsing cidr 10.0.0.1/8 failed: "), 1);
    EXPECT_EQ(count("DEBUG", "parsing cidr "), 3);
    // A failed path is tried (and warned about) again.
    EXPECT_EQ(count("WARN", "open mmdb file /nonexistent/geo.mmdb failed: "), 2);
    EXPECT_EQ(count("WARN", "empty rule at target missing-mmdb"), 1);
    EXPECT_EQ(count("WARN", "empty rule at target empty"), 1);
    EXPECT_EQ(count("WARN", "failed to add port range matcher: invalid port range"), 7);

    for (auto [text, ok] : std::vector<std::pair<const char*, bool>>{{"80-80", true},
                                                                     {"1-65535", true},
                                                                     {"+80-+90", true},
                                                                     {"80", false},
                                                                     {"a-b", false},
                                                                     {"80-", false}}) {
        EXPECT_EQ(parse_port_range(text).has_value(), ok) << text;
    }
}

// Follows the domain_resolve switch through a start without a section, a reload with one and a
// reload without one.
TEST(RuleRouter, NoSectionNoRulesAndReloadKeepsTheSwitch) {
    asio::io_context io;
    auto r = new_rule_router(std::nullopt, unused_dns());
    EXPECT_TRUE(r->inner.rules->empty());
    EXPECT_FALSE(r->inner.domain_resolve);
    EXPECT_EQ(pick(io, r->inner, to("a.test", 80)).error().message, "no matching rules");

    config::InternalRouter section;
    section.domain_resolve = true;
    section.rules = {rule("x")};
    section.rules[0].networks = {"tcp"};
    // The reload replaces the rules and also takes over the section's switch, which was off until
    // now.
    reload_rules(r->inner, section);
    EXPECT_EQ(r->inner.rules->size(), 1u);
    EXPECT_TRUE(r->inner.domain_resolve);
    // With no section the rules are emptied but the switch keeps its last value, so it is still on
    // afterwards.
    reload_rules(r->inner, std::nullopt);
    EXPECT_TRUE(r->inner.rules->empty());
    EXPECT_TRUE(r->inner.domain_resolve);
}

// A DNS client wired to a fake network that answers each query with the same two addresses. The
// client holds the dispatcher weakly, so the fixture has to outlive the choices made with its dns
// member.
struct ResolveFixture {
    explicit ResolveFixture(asio::io_context& io)
        : dispatcher(std::make_shared<testing::AnsweringDispatcher>(io)) {
        DnsSettings s;
        // One try and a short timeout keep the session count equal to the number of look-ups and
        // let a failing look-up end quickly.
        s.max_retries = 1;
        s.timeout = std::chrono::milliseconds(300);
        dns = common::make_locked<DnsClient>(s);
        dns->inner.servers = {SocketAddr(ip::make_address("192.0.2.53"), 53)};
        dns->inner.dispatcher = std::weak_ptr<DatagramDispatcher>(dispatcher);
        dispatcher->st->answer = [](const Bytes& q) {
            return testing::dns_reply(
                q, 0, {testing::a_record("192.0.2.77"), testing::a_record("198.51.100.1")});
        };
    }
    std::shared_ptr<testing::AnsweringDispatcher> dispatcher;
    SharedDnsClient dns;
};

// The name matches no rule, so the router resolves it and goes through the rules once more with
// the address in place of the name.
TEST(RuleRouter, UnmatchedDomainIsResolvedAndMatchedByItsFirstAddress) {
    asio::io_context io;
    LogCapture log;
    ResolveFixture f(io);
    config::InternalRouter section;
    section.domain_resolve = true;
    section.rules = {rule("first-ip"), rule("second-ip")};
    section.rules[0].ip_cidrs = {"192.0.2.0/24"};
    section.rules[1].ip_cidrs = {"198.51.100.0/24"};
    auto router = new_rule_router(section, f.dns);
    Session s = to("origin.test", 8080);
    EXPECT_EQ(*pick(io, router->inner, s), "first-ip");
    // The address is put into a copy: the caller's session keeps its domain, so what is dialled
    // later is still the name.
    EXPECT_TRUE(s.destination.is_domain());
    // The dispatcher records one session per query sent, so this means exactly one look-up.
    EXPECT_EQ(f.dispatcher->sessions.size(), 1u);
    auto lines = log.messages(kTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "re-matching with resolved ip [192.0.2.77] for [origin.test]"),
              lines.end());

    // An IP destination, or the switch off, never looks anything up.
    EXPECT_EQ(pick(io, router->inner, to("203.0.113.1", 80)).error().message, "no matching rules");
    router->inner.domain_resolve = false;
    EXPECT_EQ(pick(io, router->inner, to("other.test", 80)).error().message, "no matching rules");
    // Still the one from the first choice; neither of the two misses above sent a query.
    EXPECT_EQ(f.dispatcher->sessions.size(), 1u);

    // A failed look-up ends the choice with its error.
    router->inner.domain_resolve = true;
    // Makes dispatching fail before a query leaves. The message then passes through the DNS
    // client, which wraps it, and comes back as the choice's own error in place of "no matching
    // rules".
    f.dispatcher->error = IoError::other("no available handler");
    EXPECT_EQ(pick(io, router->inner, to("fails.test", 80)).error().message,
              "lookup fails.test failed: all dns servers failed, last error: no available handler");
}

// Only a rule that names addresses and no domain can apply to the resolved copy where it did not
// apply to the name: without one the name is not looked up at all, so a new name costs no round
// trip (and no wait where the servers do not answer) before the default outbound takes it.
TEST(RuleRouter, NoLookupWhenNoRuleCouldApplyToAnAddress) {
    // lookups is the number of queries expected at the dispatcher. Zero also implies that the
    // choice ends without a match.
    struct Case {
        const char* what;
        std::vector<InternalRule> rules;
        std::size_t lookups;
    };
    // Takes a function that fills in the rule, so one row can set two conditions on the same rule.
    auto with = [](std::string target, auto set) {
        auto r = rule(std::move(target));
        set(r);
        return r;
    };
    // None of the three conditions fits origin.test:8080 by name: the domain differs, the port
    // lies outside 1-2, and the range needs an address.
    auto domain = [](InternalRule& r) {
        r.domains = {{config::InternalDomainType::Domain, "elsewhere.test"}};
    };
    auto cidr = [](InternalRule& r) { r.ip_cidrs = {"192.0.2.0/24"}; };
    auto port = [](InternalRule& r) { r.port_ranges = {"1-2"}; };
    const std::vector<Case> cases = {
        {"no rules", {}, 0},
        {"domain rules only", {with("d", domain)}, 0},
        {"a port rule", {with("p", port)}, 0},
        {"a rule of both a domain and a range",
         {with("both",
               [&](InternalRule& r) {
                   domain(r);
                   cidr(r);
               })},
         0},
        {"an IP range rule", {with("d", domain), with("range", cidr)}, 1},
    };
    // The io_context and fixture are new in each round, so the session count starts at zero and no
    // answer carries over from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ResolveFixture f(io);
        config::InternalRouter section;
        section.domain_resolve = true;
        section.rules = c.rules;
        auto router = new_rule_router(section, f.dns);
        auto picked = pick(io, router->inner, to("origin.test", 8080));
        EXPECT_EQ(f.dispatcher->sessions.size(), c.lookups);
        if (c.lookups == 0) {
            EXPECT_EQ(picked.error().message, "no matching rules");
        } else {
            EXPECT_EQ(*picked, "range");
        }
    }
}

// The routed look-up's own query takes the router's read lock again while a reload's writer is
// already waiting for it: the reader-preferring lock must let it through.
class RoutingDispatcher : public testing::AnsweringDispatcher {
public:
    using AnsweringDispatcher::AnsweringDispatcher;
    // Holds a read lock on the router until the base class has finished dispatching, as a dispatch
    // that picks its own route would. The router member must be set before the first query, since
    // it is dereferenced here.
    Task<Result<proxy::OutboundDatagramPtr>> dispatch_datagram(Session s) override {
        auto guard = co_await router->mutex.lock_shared();
        co_return co_await AnsweringDispatcher::dispatch_datagram(std::move(s));
    }
    SharedRouter router;
};

// Builds the order read lock, queued writer, second read lock. If the waiting writer blocked new
// readers, the look-up would wait for the writer, the writer for the first reader, and that reader
// for the look-up.
TEST(RuleRouter, RoutedLookupIsNotHeldUpByAWaitingReload) {
    asio::io_context io;
    auto d = std::make_shared<RoutingDispatcher>(io);
    d->st->answer = [](const Bytes& q) {
        return testing::dns_reply(q, 0, {testing::a_record("192.0.2.77")});
    };
    DnsSettings s;
    s.max_retries = 1;
    s.timeout = std::chrono::seconds(2);
    auto dns = common::make_locked<DnsClient>(s);
    dns->inner.servers = {SocketAddr(ip::make_address("192.0.2.53"), 53)};
    dns->inner.dispatcher = std::weak_ptr<DatagramDispatcher>(d);
    config::InternalRouter section;
    section.domain_resolve = true;
    section.rules = {rule("resolved")};
    section.rules[0].ip_cidrs = {"192.0.2.0/24"};
    auto router = new_rule_router(section, dns);
    // Set after construction because the two need each other: the router is built with the DNS
    // client, and that client already points to this dispatcher.
    d->router = router;

    bool reloaded = false;
    // Kept in a named variable because the coroutine reads its captures through the lambda object,
    // which must exist until run_task returns.
    auto scenario = [&]() -> Task<Result<std::string>> {
        auto read = co_await router->mutex.lock_shared();  // the dispatch's routing step
        bool asked = false;
        // Started detached so that it can block on the lock while this coroutine goes on. Once it
        // has set asked it touches only router and reloaded, which belong to the test body, so it
        // may outlast this coroutine.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> Task<void> {
                asked = true;
                auto w = co_await router->mutex.lock();  // a reload queues up
                reloaded = true;
            },
            asio::detached);
        // The writer asked in the handler that set `asked`, and waits.
        for (int i = 0; i < 1000 && !asked; ++i)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Guards the test itself: unless the writer is already queued, the look-up below would
        // prove nothing.
        EXPECT_TRUE(asked);
        // The look-up goes through RoutingDispatcher and so asks for the second read lock while
        // the first is still held here.
        auto tag = co_await router->inner.pick_route(to("origin.test", 443));
        // Released only after the choice is done, which keeps the writer waiting throughout the
        // look-up.
        read.unlock();
        co_return tag;
    };
    auto tag = run_task(io, scenario(), std::chrono::seconds(10));
    ASSERT_TRUE(tag) << tag.error().message;
    EXPECT_EQ(*tag, "resolved");
    EXPECT_FALSE(reloaded) << "the writer waited for the routing step";
    // The context may have stopped after the scenario ended, and a stopped io_context runs nothing
    // until it is restarted. The second run lets the writer take the lock and finish.
    io.restart();
    io.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(reloaded);
}

// A reload's write lock is granted while an earlier route choice still waits for its look-up; the
// choice then ends with the rules it began with, and the next one takes the new rules.
TEST(RuleRouter, AReloadGetsInWhileAChoiceWaitsForItsLookup) {
    asio::io_context io;
    ResolveFixture f(io);
    f.dns->inner.settings.timeout = std::chrono::seconds(30);  // the held query waits for us alone
    auto& server = *f.dispatcher->st;
    // The fake server keeps the answer back until release(), which freezes the choice in the
    // middle of its look-up.
    server.hold = true;
    // The two sections differ in the target alone, so the returned tag tells which set of rules
    // made the choice.
    auto section = [](const char* target) {
        config::InternalRouter r;
        r.domain_resolve = true;
        r.rules = {rule(target)};
        r.rules[0].ip_cidrs = {"192.0.2.0/24"};
        return r;
    };
    auto router = new_rule_router(section("old"), f.dns);
    const Session session = to("origin.test", 443);

    // Runs beside the choice. It waits until one query is held, swaps the rules, then lets the
    // answer go, so the reload falls between the choice's first pass and its second.
    auto reload_meanwhile = [&]() -> Task<bool> {
        co_await server.until_held(1);
        bool reloaded = false;
        // try_lock does not wait. A waiting lock() would hang if the choice held the router,
        // because the answer that ends the choice is released further down; this way the flag
        // stays false and the test reports it.
        if (auto writer = router->mutex.try_lock()) {
            reload_rules(router->inner, section("new"));
            reloaded = true;
        }
        // Reached whether or not the lock was granted, so the choice can finish in both cases.
        server.release();
        co_return reloaded;
    };
    // The && operator runs both coroutines together and yields both results as a tuple. The free
    // pick_route is used in place of the pick helper because it is given the shared router, lock
    // included, and not just the inner object.
    auto [picked, reloaded] = run_task(io, [&]() -> Task<std::tuple<Result<std::string>, bool>> {
        co_return co_await (pick_route(router, session) && reload_meanwhile());
    }());
    EXPECT_TRUE(reloaded) << "the look-up in flight held the router's lock";
    ASSERT_TRUE(picked) << picked.error().message;
    EXPECT_EQ(*picked, "old");
    EXPECT_EQ(*run_task(io, pick_route(router, session)), "new");
}

}  // namespace
}  // namespace vintrel::app
