/*
 * Runs the real dispatcher, router, outbound manager and statistics against scripted clients and
 * fake outbounds, and follows sessions from routing through sniffing and outbound set-up to the
 * relay. Engine wires these parts together, and the fakes record the session and transport they
 * were handed and then answer, fail, stall or wait as the test asks. Results are read from three
 * places: what the fakes recorded, the bytes written to the scripted streams, and the captured
 * log. Many expectations compare log text literally, so rewording a dispatcher message breaks
 * tests here. The last test sends a DNS look-up through the same path to a server on loopback.
 */
#include "app/dispatcher.h"

#include "app/fake_dns.h"
#include "app/fakes.h"
#include "app/outbound/manager.h"
#include "common/race.h"
#include "common/tls_hello.h"
#include "support/memory_stream.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace vintrel::app {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::LogCapture;
using testing::run_task;
using testing::run_void;
using testing::ScriptedStream;

// The log target by which the dispatcher's lines are picked out. If it differed from the one the
// dispatcher logs under, the expected messages would no longer be found.
constexpr const char* kTarget = "vintrel::app::dispatcher";

// An outbound stream side that dials nothing and answers with a scripted stream (or fails); it
// records what it was given.
class FakeStreamSide : public proxy::OutboundStreamHandler {
public:
    // Shared with the test because the handler itself disappears into an outbound as a unique_ptr,
    // and its handle method is const.
    struct Seen {
        std::vector<Session> sessions;
        int inbound_reads_before = -1;  // reads the client stream had seen when handle ran
        Bytes first_bytes;              // what handle read from the client first, if asked to
    };
    // The make function runs anew for each handle call, after the delay, so it can build a stream
    // or a failure at that very moment and note what has happened so far.
    FakeStreamSide(std::shared_ptr<Seen> seen, std::function<Result<ProxyStreamPtr>()> make,
                   std::chrono::milliseconds delay = 0ms)
        : seen_(std::move(seen)), make_(std::move(make)), delay_(delay) {}
    // Asks for no connection to be made on its behalf, which is why handle treats any transport it
    // gets as a failure.
    proxy::ConnectAddress connect_address() const override { return proxy::ConnectAddress::none(); }
    Task<Result<ProxyStreamPtr>> handle(const Session& s, ProxyStream*,
                                        ProxyStreamPtr transport) const override {
        // Recorded before anything can fail, so a test can tell a handler that failed from one
        // that was never reached.
        seen_->sessions.push_back(s);
        if (transport) co_return fail_other("unexpected transport");
        if (delay_ > 0ms) co_await common::sleep_for(delay_);
        co_return make_();
    }

private:
    std::shared_ptr<Seen> seen_;
    std::function<Result<ProxyStreamPtr>()> make_;
    std::chrono::milliseconds delay_;
};

// The connect address given to the constructor decides what the dispatcher should prepare: with
// none() the tests expect no transport, with destination() a datagram one. An error, if set, is
// returned in place of a result.
class FakeDatagramSide : public proxy::OutboundDatagramHandler {
public:
    FakeDatagramSide(proxy::ConnectAddress addr, std::optional<IoError> error)
        : addr_(std::move(addr)), error_(std::move(error)) {}
    proxy::ConnectAddress connect_address() const override { return addr_; }
    proxy::DatagramTransportKind transport_kind() const override {
        return proxy::DatagramTransportKind::OverUdp;
    }
    Task<Result<proxy::OutboundDatagramPtr>> handle(
        const Session& s, std::optional<proxy::OutboundTransport> t) const override {
        sessions.push_back(s);
        // Index 1 of the transport variant is the datagram alternative. The kind is kept as a word
        // because the transport itself is moved away below.
        transports.push_back(t.has_value() ? (t->index() == 1 ? "datagram" : "stream") : "none");
        if (error_) co_return fail(*error_);
        // Passes the prepared transport straight back as the outbound datagram, so traffic goes
        // out unchanged on whatever was opened for it. The DNS test at the end depends on that.
        if (t && t->index() == 1) co_return std::move(std::get<1>(*t));
        co_return fail_other("nothing to hand back");
    }
    // Mutable because handle is const. Tests read these lists through a const pointer to the side
    // taken before dispatching.
    mutable std::vector<Session> sessions;
    mutable std::vector<std::string> transports;

private:
    proxy::ConnectAddress addr_;
    std::optional<IoError> error_;
};

// Assembles a dispatcher from the parts it needs. The members stay reachable so a test can look at
// the statistics or set up the DNS client.
struct Engine {
    Engine(std::vector<proxy::AnyOutboundHandler> outbounds,
           std::vector<config::InternalRule> rules = {}, DispatcherSettings settings = quiet()) {
        OutboundHandlerMap map;
        std::optional<std::string> def;
        // The first outbound in the list becomes the default route, so the order in which a test
        // lists its outbounds matters. An empty list leaves the default unset, which is the "no
        // outbounds" case.
        for (auto& h : outbounds) {
            if (!def) def = h->tag();
            map.emplace(h->tag(), h);
        }
        om = common::make_locked<OutboundManager>(std::move(map), def,
                                                  std::vector<common::AbortHandle>{});
        dns = common::make_locked<DnsClient>();
        config::InternalRouter section;
        section.rules = std::move(rules);
        // Router and dispatcher get the same DNS client that the dns member exposes, so settings a
        // test changes there reach both.
        router = new_rule_router(section, dns);
        stats = new_stat_manager();
        dispatcher = std::make_shared<Dispatcher>(om, router, dns, stats, settings);
    }
    // Static because it serves as a default argument of the constructor. Colours are off so that
    // log lines can be compared as plain text, and the two-second time-outs keep a relay with one
    // open side from holding up a test for long.
    static DispatcherSettings quiet() {
        DispatcherSettings s;
        s.log_no_color = true;
        s.uplink_timeout = 2s;
        s.downlink_timeout = 2s;
        return s;
    }
    SharedOutboundManager om;
    SharedDnsClient dns;
    SharedRouter router;
    SharedStatManager stats;
    std::shared_ptr<Dispatcher> dispatcher;
};

Session client_session(const std::string& host, std::uint16_t port) {
    Session s;
    s.source = SocketAddr(ip::make_address("127.0.0.1"), 50123);
    s.local_addr = SocketAddr(ip::make_address("127.0.0.1"), 56784);
    s.destination = *socks_addr_from_host_port(host, port);
    s.inbound_tag = "http";
    return s;
}

// Builds an outbound with a stream side only. The null datagram side is what the "no udp handler"
// case needs.
proxy::AnyOutboundHandler stream_outbound(const std::string& tag,
                                          std::shared_ptr<FakeStreamSide::Seen> seen,
                                          std::function<Result<ProxyStreamPtr>()> make,
                                          std::chrono::milliseconds delay = 0ms) {
    return std::make_shared<proxy::OutboundHandler>(
        tag, proxy::LogColor{2},
        std::make_unique<FakeStreamSide>(std::move(seen), std::move(make), delay), nullptr);
}

// A client that sent a byte and half-closed: still there for the whole set-up (a client whose
// stream ends before it sent anything has gone, and its set-up ends at once).
ProxyStreamPtr present_client() {
    return std::make_unique<ScriptedStream>(std::vector<Bytes>{bytes_of("x")});
}

// The rule starts with just its target; callers add the domains or networks it should match.
config::InternalRule rule_to(std::string target) {
    config::InternalRule r;
    r.target_tag = std::move(target);
    return r;
}

// Returns the dispatcher's INFO lines with everything up to and including
// "vintrel::app::dispatcher: " cut off. The target is 24 characters long and the colon and space
// add 2, so the text kept starts 26 characters after the target does. Since the dispatcher writes
// its session lines at INFO, the size of the result is used as the number of those lines.
std::vector<std::string> infos(const LogCapture& log) {
    std::vector<std::string> out;
    for (auto& l : log.lines())
        if (l.find(" INFO ") != std::string::npos && l.find(kTarget) != std::string::npos)
            out.push_back(
                l.substr(l.find(std::string(kTarget) + ": ") + std::string(kTarget).size() + 2));
    return out;
}

// Compares beginnings only, so expected texts can stop before a part that varies. An empty prefix
// would match any line, which is why callers skip the check when nothing is expected.
bool has(const std::vector<std::string>& v, const std::string& prefix) {
    return std::any_of(v.begin(), v.end(),
                       [&](const std::string& s) { return s.starts_with(prefix); });
}

// A stream session through a rule: the handler sees the chosen tag, bytes are relayed both ways,
// and exactly one session line is written.
TEST(DispatchStream, RoutesConnectsLogsAndRelays) {
    asio::io_context io;
    LogCapture log;
    auto seen = std::make_shared<FakeStreamSide::Seen>();
    std::shared_ptr<ScriptedStream> server;
    // The stream is created inside the handshake, so server stays null until the handler has run.
    // Sharing it lets the test look at what was written after the dispatcher has dropped its end.
    auto direct = stream_outbound("Direct", seen, [&]() -> Result<ProxyStreamPtr> {
        server = std::make_shared<ScriptedStream>(
            std::vector<Bytes>{bytes_of("HTTP/1.1 200 OK\r\n\r\n")});
        return testing::share(server);
    });
    // Listed first below and therefore the default. A session that missed the rule would end up
    // here and fail, so reaching Direct shows that the rule decided.
    auto other = stream_outbound("Other", seen,
                                 [] { return Result<ProxyStreamPtr>(fail_other("not this one")); });
    auto r = rule_to("Direct");
    r.domains = {{config::InternalDomainType::Domain, "origin.test"}};
    Engine e({other, direct}, {r});

    auto c =
        std::make_shared<ScriptedStream>(std::vector<Bytes>{bytes_of("GET / HTTP/1.1\r\n\r\n")});
    run_void(io,
             e.dispatcher->dispatch_stream(client_session("origin.test", 8080), testing::share(c)));

    ASSERT_EQ(seen->sessions.size(), 1u);
    EXPECT_EQ(seen->sessions[0].outbound_tag, "Direct");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(testing::text_of(server->written), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(testing::text_of(c->written), "HTTP/1.1 200 OK\r\n\r\n");
    // The end of each side's stream has to be passed on to the other, not just the bytes.
    EXPECT_TRUE(c->shut_down && server->shut_down);
    auto lines = infos(log);
    ASSERT_EQ(lines.size(), 1u);
    // The time between the brackets varies from run to run, so the line is checked from both ends
    // around it.
    EXPECT_TRUE(lines[0].starts_with("[127.0.0.1] [tcp] [http] [Direct] [")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("ms] [origin.test:8080]")) << lines[0];
    auto debug = log.messages(kTarget);
    EXPECT_TRUE(has(debug, "dispatching tcp:origin.test:8080"));
    EXPECT_TRUE(has(debug, "picked route [Direct] for 127.0.0.1:50123 -> origin.test:8080"));
    EXPECT_TRUE(has(debug, "handling tcp:origin.test:8080 with Direct"));
    // Bytes sent by the client come first: "GET / HTTP/1.1" is 14 characters and two line ends add
    // 4, making 18. The answer "HTTP/1.1 200 OK" has 15, making 19.
    EXPECT_TRUE(has(
        debug,
        "tcp link 127.0.0.1:50123 <-> origin.test:8080 done, (18, 19) bytes transfered [Direct]"));
}

// The cases fall into two groups. If no handler could be chosen there is a WARN and no session
// line; once a handler was chosen, a failure still writes one session line marked [failed], with
// the reason at DEBUG.
TEST(DispatchStream, DefaultRouteMissingHandlersAndFailures) {
    asio::io_context io;
    auto seen = std::make_shared<FakeStreamSide::Seen>();
    auto ok = [] { return Result<ProxyStreamPtr>(std::make_unique<ScriptedStream>()); };
    struct Case {
        const char* what;
        std::vector<proxy::AnyOutboundHandler> outbounds;
        std::vector<config::InternalRule> rules;
        std::string warn;   // expected WARN message, or ""
        std::string info;   // expected session line, or "" for none
        std::string debug;  // a DEBUG line expected (prefix), or ""
    };
    auto to_missing = rule_to("Nowhere");
    // Limited to tcp so that the rule matches the session below. Its tag exists nowhere, and the
    // session must end there and not fall back to the default outbound.
    to_missing.networks = {"tcp"};
    // The null argument is the stream side, so this outbound can be picked for a TCP session but
    // has nothing to handle it with.
    auto udp_only = std::make_shared<proxy::OutboundHandler>(
        "UdpOnly", proxy::LogColor{3}, nullptr,
        std::make_unique<FakeDatagramSide>(proxy::ConnectAddress::none(), std::nullopt));
    const std::vector<Case> cases = {
        {"default route",
         {stream_outbound("First", seen, ok), stream_outbound("Second", seen, ok)},
         {},
         "",
         "[127.0.0.1] [tcp] [http] [First] [",
         "picked default route [First] for 127.0.0.1:50123 -> a.test:80"},
        {"no outbounds", {}, {}, "can not find any handlers", "", ""},
        {"rule to a missing tag, no fall-back",
         {stream_outbound("First", seen, ok)},
         {to_missing},
         "handler not found",
         "",
         ""},
        {"no stream side",
         {udp_only},
         {},
         "",
         "[127.0.0.1] [tcp] [http] [UdpOnly] [failed] [a.test:80]",
         "dispatch tcp 127.0.0.1:50123 -> a.test:80 to [UdpOnly] failed: no tcp handler"},
        {"handshake fails",
         {stream_outbound("Bad", seen,
                          [] { return Result<ProxyStreamPtr>(fail_other("refused")); })},
         {},
         "",
         "[127.0.0.1] [tcp] [http] [Bad] [failed] [a.test:80]",
         "dispatch tcp 127.0.0.1:50123 -> a.test:80 to [Bad] failed: refused"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Engine e(c.outbounds, c.rules);
        run_void(io, e.dispatcher->dispatch_stream(client_session("a.test", 80), present_client()));
        auto lines = log.lines();
        // With an empty expected text ends_with is true for any line, so this value means
        // something only for the cases that name a warning; the check below is skipped for the
        // others.
        auto warned = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(" WARN ") != std::string::npos && l.ends_with(c.warn);
        });
        if (!c.warn.empty()) {
            EXPECT_TRUE(warned) << c.what;
        }
        auto info = infos(log);
        if (c.info.empty()) {
            EXPECT_TRUE(info.empty()) << c.what;
        } else {
            // Stops the test here when the count is wrong, because the next check reads the first
            // element.
            ASSERT_EQ(info.size(), 1u) << c.what;
            EXPECT_TRUE(info[0].starts_with(c.info)) << c.what << ": " << info[0];
        }
        if (!c.debug.empty()) {
            EXPECT_TRUE(has(log.messages(kTarget), c.debug)) << c.what;
        }
    }
}

TEST(DispatchStream, SessionLineColoursForwardedClientAndHandshakeTime) {
    Session s = client_session("example.com", 443);
    s.inbound_tag = "local";
    // The last argument switches colours off. The one before it is the handshake time in
    // milliseconds, where an empty value means the set-up failed.
    EXPECT_EQ(session_line(s, "Proxy", proxy::LogColor{5}, 87, true),
              "[127.0.0.1] [tcp] [local] [Proxy] [87ms] [example.com:443]");
    // With colours on, tcp is written in code 34 and colour 5 of the tag becomes code 35. Only the
    // network and the tag are wrapped, each followed by a reset.
    EXPECT_EQ(
        session_line(s, "Proxy", proxy::LogColor{5}, 0, false),
        "[127.0.0.1] [\x1b[34mtcp\x1b[0m] [local] [\x1b[35mProxy\x1b[0m] [0ms] [example.com:443]");
    // The value 16 selects a 24-bit colour made of the three numbers after it, which gives the
    // escape 38;2;1;2;3.
    proxy::LogColor rgb{16, 1, 2, 3};
    s.network = Network::Udp;
    // A forwarded address replaces the socket's source in the first field. It is written without
    // port, and so without brackets even for IPv6.
    s.forwarded_source = ip::make_address("2001:db8::9");
    EXPECT_EQ(
        session_line(s, "P", rgb, std::nullopt, false),
        "[2001:db8::9] [\x1b[33mudp\x1b[0m] [local] [\x1b[38;2;1;2;3mP\x1b[0m] [failed] [example.com:443]");
    EXPECT_EQ(session_line(s, "P", proxy::LogColor{9}, 1999, true).find('\x1b'), std::string::npos);

    // The time is that of connect plus handshake, in whole milliseconds.
    asio::io_context io;
    LogCapture log;
    auto seen = std::make_shared<FakeStreamSide::Seen>();
    // The 120 ms delay sits inside the handler, so it has to show up in the logged time.
    Engine e({stream_outbound(
        "Slow", seen, [] { return Result<ProxyStreamPtr>(std::make_unique<ScriptedStream>()); },
        120ms)});
    run_void(io, e.dispatcher->dispatch_stream(client_session("a.test", 80), present_client()));
    auto info = infos(log);
    ASSERT_EQ(info.size(), 1u);
    // From "[Slow]" the next "] [" is the one that closes the tag, and 3 characters further the
    // digits begin. In "[Slow] [120ms]" that is the 1, and stoul stops at the m.
    auto open = info[0].find("] [", info[0].find("[Slow]")) + 3;
    auto ms = std::stoul(info[0].substr(open));
    EXPECT_GE(ms, 120u);
    // The upper bound is loose enough for a busy machine, yet a time logged in microseconds, at
    // least 120000, would still fail.
    EXPECT_LT(ms, 5000u);
}

// Each case sends a TLS hello and compares the destination used for routing, the one the outbound
// sees and the one in the statistics. A usable name replaces the address; one that can't be
// converted leaves the address in place with a warning.
TEST(DispatchStream, SniffedNameRoutesAndTheHelloStillGoesFirst) {
    struct Case {
        const char* what;
        std::string dest;
        std::uint16_t port;
        std::string sni;  // empty: the client sends plain bytes
        std::string routed_to;
        std::string seen_dest;
        bool sniffs;
    };
    // 290 letters plus ".test" make 295 characters, more than the 255 that a SOCKS domain, with
    // its one-byte length, can hold.
    const std::string long_name = std::string(290, 'a') + ".test";
    // Contains an escape character and a line end, which would alter a terminal or split a log
    // line if they were written as they are.
    const std::string control_name = "evil\x1b[2J\r\nforged line.test";
    const std::vector<Case> cases = {
        {"ip on 443", "192.0.2.10", 443, "example.com", "ByName", "example.com:443", true},
        {"ip literal name", "192.0.2.10", 443, "10.0.0.1", "Default", "10.0.0.1:443", true},
        {"name too long keeps the ip", "192.0.2.10", 443, long_name, "Default", "192.0.2.10:443",
         true},
        {"control bytes keep the ip", "192.0.2.10", 443, control_name, "Default", "192.0.2.10:443",
         true},
        {"other port: no sniffing", "192.0.2.10", 80, "example.com", "Default", "192.0.2.10:80",
         false},
        {"domain: no sniffing", "other.test", 443, "example.com", "Default", "other.test:443",
         false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        LogCapture log;
        auto seen = std::make_shared<FakeStreamSide::Seen>();
        std::shared_ptr<ScriptedStream> server, cl;
        std::size_t reads_before_handshake = 0;
        auto make = [&]() -> Result<ProxyStreamPtr> {
            // Counts the client reads made by the time the handler runs, which is after routing.
            // The lambda holds cl by reference, and cl is assigned before the dispatch starts.
            reads_before_handshake = cl->read_sizes.size();
            server = std::make_shared<ScriptedStream>();
            return testing::share(server);
        };
        auto r = rule_to("ByName");
        r.domains = {{config::InternalDomainType::Full, "example.com"}};
        auto settings = Engine::quiet();
        settings.domain_sniffing = true;
        // Needed for the statistics checks at the end of the loop, which expect one entry per
        // session.
        settings.enable_stats = true;
        Engine e({stream_outbound("Default", seen, make), stream_outbound("ByName", seen, make)},
                 {r}, settings);
        // A name too long for a real client's API is sent in a hand-built hello.
        Bytes hello = c.sni.size() > 255 || c.sni == control_name
                          ? testing::build_hello({.name = bytes_of(c.sni)})
                          : testing::real_client_hello(c.sni);
        cl = std::make_shared<ScriptedStream>(std::vector<Bytes>{hello});
        run_void(io,
                 e.dispatcher->dispatch_stream(client_session(c.dest, c.port), testing::share(cl)));
        ASSERT_EQ(seen->sessions.size(), 1u) << c.what;
        EXPECT_EQ(seen->sessions[0].outbound_tag, c.routed_to) << c.what;
        EXPECT_EQ(format_socks_addr(seen->sessions[0].destination), c.seen_dest) << c.what;
        ASSERT_NE(server, nullptr);
        // The hello was consumed by the sniffing, so the dispatcher has to put it back in front of
        // whatever else the client sends. A lost or repeated byte here would break the TLS
        // handshake with the real server.
        EXPECT_EQ(server->written, hello)
            << c.what << ": the outbound gets the client's bytes unchanged";
        // Sniffing reads before routing (without it only the client watch of the set-up may
        // have read, and what it read still went first to the outbound, above).
        if (c.sniffs) {
            EXPECT_GE(reads_before_handshake, 1u) << c.what;
        }
        auto lines = log.lines();
        bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(" WARN ") != std::string::npos &&
                   l.find("convert sniffed domain") != std::string::npos;
        });
        // Checked in both directions: the two unusable names must give the warning, and the other
        // cases must not.
        EXPECT_EQ(warned, c.sni == long_name || c.sni == control_name) << c.what;
        // The client's bytes reach the log only checked or escaped.
        for (const auto& l : lines) {
            EXPECT_EQ(l.find_first_of("\x1b\r"), std::string::npos) << c.what << ": " << l;
        }
        // Each control byte appears as a backslash, x and two hex digits, so ESC, CR and LF become
        // \x1b, \x0d and \x0a and the name stays on one line.
        if (c.sni == control_name) {
            EXPECT_TRUE(has(log.messages(kTarget),
                            "sniffed domain evil\\x1b[2J\\x0d\\x0aforged line.test for tcp link"))
                << c.what;
        }
        // The message is also expected for names that are then rejected, and must be absent when
        // the port is not 443 or the destination is already a domain.
        EXPECT_EQ(has(log.messages(kTarget), "sniffed domain "), c.sniffs) << c.what;
        // The statistics entry carries the sniffed destination and the tag.
        ASSERT_EQ(e.stats->counters.size(), 1u) << c.what;
        EXPECT_EQ(format_socks_addr(e.stats->counters[0].session.destination), c.seen_dest)
            << c.what;
        EXPECT_EQ(e.stats->counters[0].session.outbound_tag, c.routed_to) << c.what;
    }
}

TEST(DispatchStream, SniffingReadErrorEndsTheSessionWithoutALine) {
    asio::io_context io;
    LogCapture log;
    auto seen = std::make_shared<FakeStreamSide::Seen>();
    auto settings = Engine::quiet();
    settings.domain_sniffing = true;
    Engine e({stream_outbound(
                 "Default", seen,
                 [] { return Result<ProxyStreamPtr>(std::make_unique<ScriptedStream>()); })},
             {}, settings);
    auto client = std::make_unique<ScriptedStream>();
    // The first read fails, and that read belongs to the sniffing, so the session ends before any
    // route is chosen. This is why no handler has run and no session line exists.
    client->read_error = IoError(ErrorKind::ConnectionReset, "connection reset");
    run_void(io,
             e.dispatcher->dispatch_stream(client_session("192.0.2.10", 443), std::move(client)));
    EXPECT_TRUE(seen->sessions.empty());
    EXPECT_TRUE(infos(log).empty());
    EXPECT_TRUE(has(log.messages(kTarget),
                    "sniff tcp uplink 127.0.0.1:50123 -> 192.0.2.10:443 failed: connection reset"));
    EXPECT_TRUE(e.stats->counters.empty());
}

// The client half-closes while the outbound keeps sending: the relay ends the downlink time-out
// later, with the "done" line.
TEST(DispatchStream, HalfCloseEndsAfterTheDownlinkTimeout) {
    asio::io_context io;
    LogCapture log;
    auto seen = std::make_shared<FakeStreamSide::Seen>();
    auto settings = Engine::quiet();
    settings.downlink_timeout = 300ms;
    Engine e({stream_outbound("Direct", seen,
                              [&]() -> Result<ProxyStreamPtr> {
                                  // Delivers 7 bytes and then stays open, so the outbound side
                                  // never ends by itself. After the client's end of stream just
                                  // the downlink time-out can finish the relay.
                                  auto s =
                                      std::make_unique<testing::GatedStream>(io.get_executor());
                                  s->push("partial");
                                  return ProxyStreamPtr(std::move(s));
                              })},
             {}, settings);
    auto t0 = std::chrono::steady_clock::now();
    run_void(io, e.dispatcher->dispatch_stream(
                     client_session("a.test", 80),
                     std::make_unique<ScriptedStream>(std::vector<Bytes>{bytes_of("req")})));
    // 10 ms below the configured 300 ms, to allow for timer and clock rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
    // "req" counts 3 bytes up and "partial" 7 bytes down. Running into the time-out still ends in
    // the normal closing line with both totals.
    EXPECT_TRUE(
        has(log.messages(kTarget),
            "tcp link 127.0.0.1:50123 <-> a.test:80 done, (3, 7) bytes transfered [Direct]"));
}

// An outbound whose handshake never ends (a node that takes the connection and never answers),
// or one that first reads the client's opening bytes and then takes a while.
class StalledSide : public proxy::OutboundStreamHandler {
public:
    // Without a make function the handshake hangs; with one it reads from the client first and
    // then produces a stream.
    StalledSide(std::shared_ptr<FakeStreamSide::Seen> seen,
                std::function<Result<ProxyStreamPtr>()> make = {})
        : seen_(std::move(seen)), make_(std::move(make)) {}
    proxy::ConnectAddress connect_address() const override { return proxy::ConnectAddress::none(); }
    Task<Result<ProxyStreamPtr>> handle(const Session& s, ProxyStream* inbound,
                                        ProxyStreamPtr) const override {
        seen_->sessions.push_back(s);
        if (!make_) {
            // Far longer than a test may take, so a dispatch that finishes must have ended the
            // set-up itself.
            co_await common::sleep_for(std::chrono::hours(1));
            co_return fail_other("never");
        }
        // Reads through the inbound pointer, so the dispatcher has to supply one. At most 64 bytes
        // are taken, and they count as used by the handshake: the relay must not send them again.
        std::uint8_t buf[64];
        auto n = co_await inbound->read(buf);
        if (!n) co_return fail(n.error());
        seen_->first_bytes.assign(buf, buf + *n);
        // Long enough for the client's later bytes and its end of stream to arrive while the
        // set-up is still running.
        co_await common::sleep_for(150ms);
        co_return make_();
    }

private:
    std::shared_ptr<FakeStreamSide::Seen> seen_;
    std::function<Result<ProxyStreamPtr>()> make_;
};

proxy::AnyOutboundHandler stalled_outbound(std::shared_ptr<FakeStreamSide::Seen> seen,
                                           std::function<Result<ProxyStreamPtr>()> make = {}) {
    return std::make_shared<proxy::OutboundHandler>(
        "Node", proxy::LogColor{2}, std::make_unique<StalledSide>(std::move(seen), std::move(make)),
        nullptr);
}

TEST(DispatchStream, OutboundSetUpEndsAtTheDeadlineOrWhenTheClientLeaves) {
    struct Case {
        const char* what;
        // Empty means no deadline, so in those two cases the client's departure alone can end the
        // set-up.
        std::optional<std::chrono::milliseconds> deadline;
        // Makes the client on the io_context of the current case. The second parameter lets the
        // test hold on to a gated stream during the dispatch.
        std::function<ProxyStreamPtr(asio::io_context&, std::shared_ptr<testing::GatedStream>&)>
            client;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"deadline, client waiting", 200ms,
         [](asio::io_context& io, std::shared_ptr<testing::GatedStream>& keep) {
             keep = std::make_shared<testing::GatedStream>(io.get_executor());
             return testing::share(keep);
         },
         "outbound handshake timed out"},
        {"client closes before sending", std::nullopt,
         [](asio::io_context& io, std::shared_ptr<testing::GatedStream>& keep) {
             keep = std::make_shared<testing::GatedStream>(io.get_executor());
             // Closed before a single byte was sent. A client that had sent something and then
             // half-closed would count as still present, see present_client.
             keep->close();
             return testing::share(keep);
         },
         "the client went away"},
        {"client resets", std::nullopt,
         [](asio::io_context&, std::shared_ptr<testing::GatedStream>&) -> ProxyStreamPtr {
             auto c = std::make_unique<ScriptedStream>();
             c->read_error = IoError(ErrorKind::ConnectionReset, "connection reset");
             return c;
         },
         "connection reset"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        LogCapture log;
        auto seen = std::make_shared<FakeStreamSide::Seen>();
        auto settings = Engine::quiet();
        settings.handshake_timeout = c.deadline;
        Engine e({stalled_outbound(seen)}, {}, settings);
        // Declared after the io_context whose executor the stream uses, so it is released first.
        std::shared_ptr<testing::GatedStream> keep;
        run_void(io,
                 e.dispatcher->dispatch_stream(client_session("a.test", 443), c.client(io, keep)),
                 std::chrono::seconds(10));
        // The handler had started in each case, so what is tested is breaking off a running
        // handshake and not a refusal to begin one.
        EXPECT_EQ(seen->sessions.size(), 1u) << c.what;
        EXPECT_TRUE(
            has(log.messages(kTarget),
                "dispatch tcp 127.0.0.1:50123 -> a.test:443 to [Node] failed: " + c.failure))
            << c.what;
        auto info = infos(log);
        ASSERT_EQ(info.size(), 1u) << c.what;
        // A failed line carries no time, so it can be compared in full.
        EXPECT_EQ(info[0], "[127.0.0.1] [tcp] [http] [Node] [failed] [a.test:443]") << c.what;
    }
}

TEST(DispatchStream, BytesTheClientSendsDuringTheSetUpAreKept) {
    // The handshake reads the client's first bytes while the watch runs; what comes after them,
    // and the client's half-close, reach the outbound through the relay in order.
    asio::io_context io;
    auto seen = std::make_shared<FakeStreamSide::Seen>();
    std::shared_ptr<ScriptedStream> server;
    // The server stream exists only once the handshake is over, so nothing the client sent earlier
    // can have been written to it directly; it has to be held until the relay starts.
    Engine e({stalled_outbound(seen, [&]() -> Result<ProxyStreamPtr> {
        server = std::make_shared<ScriptedStream>();
        return testing::share(server);
    })});
    auto client = std::make_shared<testing::GatedStream>(io.get_executor());
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
    // for as long as it sleeps.
    auto later = [](std::shared_ptr<testing::GatedStream> c, std::chrono::milliseconds at,
                    std::string text) -> Task<void> {
        co_await common::sleep_for(at);
        c->push(text);
    };
    // The handshake reads "first" at about 30 ms and sleeps 150 ms more, until about 180 ms. The
    // pushes at 60 and 90 ms therefore fall inside the set-up.
    asio::co_spawn(io, later(client, 30ms, "first"), asio::detached);
    asio::co_spawn(io, later(client, 60ms, "second"), asio::detached);
    asio::co_spawn(io, later(client, 90ms, ""), asio::detached);  // the end of the client's stream
    run_void(io,
             e.dispatcher->dispatch_stream(client_session("a.test", 443), testing::share(client)),
             std::chrono::seconds(10));
    EXPECT_EQ(testing::text_of(seen->first_bytes), "first");
    ASSERT_NE(server, nullptr);
    // Just "second": the handshake has already used "first", and sending it again would duplicate
    // it.
    EXPECT_EQ(testing::text_of(server->written), "second");
    // The client's half-close arrived during the set-up as well and must survive it like the bytes
    // do.
    EXPECT_TRUE(server->shut_down);
}

// Neither records nor answers anything within a test's lifetime, so only the dispatcher's deadline
// can end its set-up.
class HangingDatagramSide : public FakeDatagramSide {
public:
    HangingDatagramSide() : FakeDatagramSide(proxy::ConnectAddress::none(), std::nullopt) {}
    Task<Result<proxy::OutboundDatagramPtr>> handle(
        const Session&, std::optional<proxy::OutboundTransport>) const override {
        co_await common::sleep_for(std::chrono::hours(1));
        co_return fail_other("never");
    }
};

// The datagram path hands its error back to the caller, so the error kind is checked as well as
// the log. The message is the same as for a stream.
TEST(DispatchDatagram, OutboundSetUpEndsAtTheDeadline) {
    asio::io_context io;
    LogCapture log;
    auto settings = Engine::quiet();
    settings.handshake_timeout = 200ms;
    Engine e({std::make_shared<proxy::OutboundHandler>("Node", proxy::LogColor{3}, nullptr,
                                                       std::make_unique<HangingDatagramSide>())},
             {}, settings);
    Session s = client_session("a.test", 53);
    s.network = Network::Udp;
    auto d = run_task(io, e.dispatcher->dispatch_datagram(std::move(s)), std::chrono::seconds(10));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::TimedOut);
    EXPECT_TRUE(has(
        log.messages(kTarget),
        "dispatch udp 127.0.0.1:50123 -> a.test:53 to [Node] failed: outbound handshake timed out"));
}

// A datagram object whose halves do nothing, for the stats wrapper to count around.
class NullDatagram : public proxy::OutboundDatagram {
public:
    // Null halves are enough because the tests only check that a datagram object comes back and
    // never send or receive through it.
    std::pair<proxy::OutboundDatagramRecvHalfPtr, proxy::OutboundDatagramSendHalfPtr> split()
        override {
        return {nullptr, nullptr};
    }
};

// Unlike its base it ignores the configured error and drops the transport it was given, returning
// an empty datagram, so a successful set-up needs no traffic.
class ReturningDatagramSide : public FakeDatagramSide {
public:
    using FakeDatagramSide::FakeDatagramSide;
    Task<Result<proxy::OutboundDatagramPtr>> handle(
        const Session& s, std::optional<proxy::OutboundTransport> t) const override {
        sessions.push_back(s);
        transports.push_back(t ? (t->index() == 1 ? "datagram" : "stream") : "none");
        co_return std::make_unique<NullDatagram>();
    }
};

// Each block covers one way a datagram dispatch can end. Failures are checked by the message
// returned to the caller, and some also by the log.
TEST(DispatchDatagram, RouteHandlerTransportAndErrors) {
    asio::io_context io;
    auto udp = [](const std::string& tag, proxy::ConnectAddress addr,
                  std::optional<IoError> err = std::nullopt) {
        return std::make_shared<proxy::OutboundHandler>(
            tag, proxy::LogColor{3}, nullptr,
            std::make_unique<FakeDatagramSide>(std::move(addr), std::move(err)));
    };
    auto session = [](const std::string& host) {
        Session s = client_session(host, 53);
        s.network = Network::Udp;
        s.inbound_tag = "internal";
        return s;
    };
    {
        LogCapture log;
        Engine none({});
        auto r = run_task(io, none.dispatcher->dispatch_datagram(session("192.0.2.1")));
        // The caller's message and the logged warning, "no handler found", are worded differently,
        // and both are checked.
        EXPECT_EQ(r.error().message, "no available handler");
        auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
            return l.find(" WARN ") != std::string::npos && l.ends_with("no handler found");
        }));
    }
    {
        auto to_missing = rule_to("Nowhere");
        to_missing.networks = {"udp"};
        // Direct could serve this session and is the default, yet a rule that names a missing tag
        // must fail instead of falling back to it.
        Engine e({udp("Direct", proxy::ConnectAddress::destination())}, {to_missing});
        EXPECT_EQ(
            run_task(io, e.dispatcher->dispatch_datagram(session("192.0.2.1"))).error().message,
            "handler not found");
    }
    {
        auto seen = std::make_shared<FakeStreamSide::Seen>();
        Engine e({stream_outbound("TcpOnly", seen,
                                  [] { return Result<ProxyStreamPtr>(fail_other("x")); })});
        EXPECT_EQ(
            run_task(io, e.dispatcher->dispatch_datagram(session("192.0.2.1"))).error().message,
            "no udp handler");
    }
    {
        LogCapture log;
        auto h = udp("Failing", proxy::ConnectAddress::none(), IoError::other("handshake refused"));
        // Points into the handler that h keeps alive. The cast is valid because the udp helper
        // above always puts a FakeDatagramSide there.
        auto* side = static_cast<const FakeDatagramSide*>(*h->datagram());
        Engine e({h});
        auto r = run_task(io, e.dispatcher->dispatch_datagram(session("192.0.2.1")));
        EXPECT_EQ(r.error().message, "handshake refused");
        // Its connect address is none(), so no socket may have been opened for it, and the handler
        // still gets to run.
        EXPECT_EQ(side->transports, std::vector<std::string>{"none"});
        // The tag has to be in the session before the handler sees it, not just in the log
        // afterwards.
        EXPECT_EQ(side->sessions.at(0).outbound_tag, "Failing");
        EXPECT_TRUE(has(
            log.messages(kTarget),
            "dispatch udp 127.0.0.1:50123 -> 192.0.2.1:53 to [Failing] failed: handshake refused"));
        EXPECT_EQ(infos(log),
                  std::vector<std::string>{
                      "[127.0.0.1] [udp] [internal] [Failing] [failed] [192.0.2.1:53]"});
        EXPECT_TRUE(has(log.messages(kTarget),
                        "picked default route [Failing] for 127.0.0.1:50123 -> 192.0.2.1:53"));
    }
    // Runs the same dispatch with statistics off and on; the one difference allowed is the counter
    // entry.
    for (bool stats : {false, true}) {
        LogCapture log;
        auto h = std::make_shared<proxy::OutboundHandler>(
            "Direct", proxy::LogColor{3}, nullptr,
            std::make_unique<ReturningDatagramSide>(proxy::ConnectAddress::destination(),
                                                    std::nullopt));
        auto* side = static_cast<const FakeDatagramSide*>(*h->datagram());
        auto settings = Engine::quiet();
        settings.enable_stats = stats;
        Engine e({h}, {}, settings);
        auto r = run_task(io, e.dispatcher->dispatch_datagram(session("dns.test")));
        ASSERT_TRUE(r) << r.error().message;
        // With destination() as connect address the dispatcher itself opens the datagram transport
        // and passes it in.
        EXPECT_EQ(side->transports, std::vector<std::string>{"datagram"});
        EXPECT_TRUE(side->sessions.at(0).destination.is_domain()) << "a domain stays a domain";
        EXPECT_EQ(e.stats->counters.size(), stats ? 1u : 0u);
        auto info = infos(log);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_TRUE(info[0].starts_with("[127.0.0.1] [udp] [internal] [Direct] [")) << info[0];
    }
}

// The DNS client's routed look-up travels as an internal datagram session through the real
// dispatcher and a direct-style outbound, to a DNS server on loopback.
TEST(DispatchDatagram, RoutedDnsLookupThroughTheDispatcher) {
    asio::io_context io;
    LogCapture log;
    // Replies to any query with one address record, so the number of queries the server has seen
    // tells whether an answer came from the network or from the cache.
    testing::FakeDnsServer server(io, [](const Bytes& q) {
        return std::vector<testing::FakeDnsServer::Out>{
            {testing::dns_reply(q, 0, {testing::a_record("127.0.0.1", 600)})}};
    });
    // This side returns the transport it receives, so the query really leaves through the socket
    // the dispatcher opened.
    auto h = std::make_shared<proxy::OutboundHandler>(
        "Direct", proxy::LogColor{3}, nullptr,
        std::make_unique<FakeDatagramSide>(proxy::ConnectAddress::destination(), std::nullopt));
    Engine e({h});
    DnsSettings ds;
    ds.max_retries = 1;
    ds.timeout = 2s;
    e.dns->inner.settings = ds;
    e.dns->inner.servers = {server.addr()};
    // The dispatcher is built from the DNS client, so the client can be given its dispatcher only
    // afterwards. This has to happen before the first look-up, which is meant to go through it.
    run_void(io, attach_dns_dispatcher(e.dns, e.dispatcher));
    auto r = run_task(io, lookup(e.dns, "origin.test"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().to_string(), "127.0.0.1");
    EXPECT_EQ(server.queries().size(), 1u);
    // Answered from the cache the second time.
    ASSERT_TRUE(run_task(io, lookup(e.dns, "origin.test")));
    // Still 1 after two look-ups.
    EXPECT_EQ(server.queries().size(), 1u);
    auto info = infos(log);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(info[0].starts_with("[0.0.0.0] [udp] [internal] [Direct] [")) << info[0];
}

}  // namespace
}  // namespace vintrel::app
