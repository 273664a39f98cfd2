/*
 * Exercises a DNS client from its settings through to its caches: parsing servers and static
 * hosts, building queries, judging replies, and resolving a host by literal, cache, static table
 * or server. Tests that need I/O own an io_context and drive coroutines to completion on it with
 * run_task. Replies come from a FakeDnsServer, whose callback gets the raw query and returns the
 * datagrams to send back in order, or from an AnsweringDispatcher when the exchange is told not to
 * go direct. Outcomes are read from the returned result, the queries or targets recorded, the
 * captured log lines and the client's own LRU caches.
 */
#include "app/dns_client.h"

#include "app/fake_dns.h"
#include "app/fakes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <random>

namespace vintrel::app {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::a_record;
using testing::aaaa_record;
using testing::dns_reply;
using testing::FakeDnsServer;
using testing::LogCapture;
using testing::run_task;
using Clock = std::chrono::steady_clock;
using Out = FakeDnsServer::Out;

// Two attempts of 300 ms each, so a silent server costs about 600 ms. The time limits and query
// counts expected below depend on these numbers: change them and the 250 ms bound and the count of
// 2 for the silent server must follow.
DnsSettings quick() {
    DnsSettings s;
    s.max_retries = 2;
    s.timeout = 300ms;
    s.cache_size = 8;
    return s;
}

// Keeps the order of the addresses, which the promotion and family-preference checks depend on,
// and makes a failed comparison print readable text.
std::vector<std::string> texts(const std::vector<ip::address>& ips) {
    std::vector<std::string> out;
    for (const auto& a : ips) out.push_back(a.to_string());
    return out;
}

// The result is dereferenced unchecked, so `name` must be one that new_dns_query accepts. It is
// written with its final dot here, while dns_exchange is given the same name without it.
Bytes query_for(const char* name) {
    return *new_dns_query(name, DnsRecordType::A);
}

TEST(DnsClientConfig, ServersHostsAndConstruction) {
    // A bare address gets port 53, and an IPv6 one is printed in brackets to keep its colons apart
    // from the port.
    auto ok = load_dns_servers({"127.0.0.2", "2001:db8::1"});
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].to_string(), "127.0.0.2:53");
    EXPECT_EQ((*ok)[1].to_string(), "[2001:db8::1]:53");
    // Each bad entry stands behind a good one, which shows that a single bad entry fails the whole
    // list. A port, a host name and a bracketed address are all refused.
    for (const char* bad : {"8.8.8.8:53", "dns.example", "[::1]"}) {
        auto r = load_dns_servers({"127.0.0.1", bad});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "invalid IP address syntax");
    }
    EXPECT_EQ(load_dns_servers({}).error().message, "no dns servers");

    config::InternalDns dns;
    dns.servers = {"127.0.0.2"};
    // Host values are treated more leniently than servers: a bad value is dropped and the rest are
    // kept in order. The key stays as written, and it stays even when no value survives, as for
    // "all.bad"; resolve_host then asks the servers for such a name.
    dns.hosts["Mixed.Case"].values = {"192.0.2.1", "not an ip", "2001:db8::2"};
    dns.hosts["all.bad"].values = {"x", "1.2.3"};
    auto hosts = load_dns_hosts(dns);
    EXPECT_EQ(texts(hosts.at("Mixed.Case")),
              (std::vector<std::string>{"192.0.2.1", "2001:db8::2"}));
    ASSERT_TRUE(hosts.contains("all.bad"));
    EXPECT_TRUE(hosts.at("all.bad").empty());

    EXPECT_EQ(new_dns_client(std::nullopt).error().message, "empty dns config");
    auto client = new_dns_client(dns);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->inner.servers.size(), 1u);
    EXPECT_FALSE((*client)->inner.dispatcher);

    // A reload swaps servers and hosts and keeps the caches; a bad reload changes nothing.
    auto& c = (*client)->inner;
    // Planted by hand so that the reload below has a cache entry to keep or lose.
    c.ipv4_cache->lru.put("kept.test",
                          CacheEntry{{ip::make_address("192.0.2.9")}, Clock::now() + 1h});
    config::InternalDns next;
    // No hosts are set here, so an empty table afterwards shows that a reload replaces the old
    // hosts and does not merge into them.
    next.servers = {"127.0.0.3"};
    ASSERT_TRUE(reload_dns_client(c, next));
    EXPECT_EQ(c.servers[0].to_string(), "127.0.0.3:53");
    EXPECT_TRUE(c.hosts->empty());
    EXPECT_EQ(c.ipv4_cache->lru.size(), 1u);
    next.servers = {"bad"};
    EXPECT_FALSE(reload_dns_client(c, next));
    EXPECT_FALSE(reload_dns_client(c, std::nullopt));
    EXPECT_EQ(c.servers[0].to_string(), "127.0.0.3:53");
}

TEST(DnsQuery, OneQuestionRecursionDesiredRandomId) {
    auto q = new_dns_query("origin.test.", DnsRecordType::AAAA);
    ASSERT_TRUE(q);
    ASSERT_GE(q->size(), 12u);
    EXPECT_EQ((*q)[2], 0x01);  // RD only
    EXPECT_EQ((*q)[3], 0x00);
    // The four 16-bit counts of the header: one question, then no answer, authority or additional
    // records.
    EXPECT_EQ(Bytes(q->begin() + 4, q->begin() + 12),
              (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));  // no EDNS record
    // A query ends with its question's type and class, two bytes each, so the third byte from the
    // end is the low byte of the type; 28 is AAAA. The exchange table and the dual-family server
    // use the same offset.
    EXPECT_EQ((*q)[q->size() - 3], 28);
    std::set<int> ids;
    for (int i = 0; i < 16; ++i) {
        auto x = *new_dns_query("a.test.", DnsRecordType::A);
        ids.insert((x[0] << 8) | x[1]);
    }
    // Sixteen random 16-bit ids may collide now and then, so the bound is loose; a fixed id would
    // leave just one in the set.
    EXPECT_GT(ids.size(), 8u);
}

// One row of the table: what the server sends for a query and how the exchange must end. A `want`
// ending in ": " is compared as a prefix, since the parser's own text follows it.
struct ExchangeCase {
    const char* what;
    std::function<std::vector<Out>(const Bytes&)> serve;
    std::string want;  // "ips a,b ttl N" or "error: text"
    // Queries the server received, which tells passing over a stray datagram (still 1) from
    // sending the query again (2).
    std::size_t queries;
};

// The header alone, as a server refusing or failing a query may send it: the id, the reply flag,
// the code and no records at all, not even the question.
Bytes bare_reply(const Bytes& q, int rcode) {
    // 0x81 is the reply flag plus recursion desired; the next byte is recursion available with the
    // code in its low four bits, so code 5 gives 0x85. The eight zeros are the four record counts.
    return Bytes{q[0], q[1], 0x81, static_cast<std::uint8_t>(0x80 | rcode), 0, 0, 0, 0, 0, 0, 0, 0};
}

// A reply to `q` spoiled by `spoil`, then the true one with 192.0.2.9.
std::vector<Out> not_ours(const Bytes& q, const std::function<void(Bytes&)>& spoil) {
    Bytes bad = dns_reply(q, 0, {a_record("198.51.100.9")});
    spoil(bad);
    return {{bad}, {dns_reply(q, 0, {a_record("192.0.2.9")})}};
}

TEST(DnsExchange, DirectRepliesTable) {
    // Takes its argument by value and flips all bits of the first id byte, so the id is sure to
    // differ from the query's.
    auto wrong_id = [](Bytes q) {
        q[0] ^= 0xFF;
        return q;
    };
    auto loop = [](const Bytes& q) {
        Bytes r = dns_reply(q, 0, {});
        // Byte 7 is the low byte of the answer count; without it the record appended below would
        // not be read as an answer.
        r[7] = 1;  // one answer whose name points at itself
        std::size_t at = r.size();
        // Two bytes for the name, then type A, class IN, a ttl of 60, a length of 4 and the
        // address. The rest of the record is valid, so the name alone can be what fails.
        r.insert(r.end(), {0xC0, 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
        // A compression pointer is two bytes: the top two bits set, then a 14-bit offset from the
        // start of the message. Pointing it at its own offset makes a reader that follows it
        // blindly spin for ever. With `at` = 29 the bytes are C0 1D.
        r[at] = static_cast<std::uint8_t>(0xC0 | (at >> 8));
        r[at + 1] = static_cast<std::uint8_t>(at);
        return r;
    };
    const std::vector<ExchangeCase> cases = {
        {"answer",
         [](const Bytes& q) {
             return std::vector<Out>{
                 {dns_reply(q, 0, {a_record("192.0.2.1"), a_record("192.0.2.2")})}};
         },
         "ips 192.0.2.1,192.0.2.2 ttl 60", 1},
        {"cname first gives its ttl",
         [](const Bytes& q) {
             // The ttl is that of the first record and not the smallest: the alias's 3600 wins
             // over the address's 60.
             return std::vector<Out>{
                 {dns_reply(q, 0, {testing::cname_record(3600), a_record("192.0.2.3", 60)})}};
         },
         "ips 192.0.2.3 ttl 3600", 1},
        {"mixed families in answer order",
         [](const Bytes& q) {
             // The query asks for type A, yet an AAAA record in the answer is kept as well and
             // stays in its place.
             return std::vector<Out>{
                 {dns_reply(q, 0, {aaaa_record("2001:db8::1"), a_record("192.0.2.4")})}};
         },
         "ips 2001:db8::1,192.0.2.4 ttl 60", 1},
        {"nxdomain ends at once",
         [](const Bytes& q) { return std::vector<Out>{{dns_reply(q, 3, {})}}; },
         "error: response error Non-Existent Domain", 1},
        {"code 12", [](const Bytes& q) { return std::vector<Out>{{dns_reply(q, 12, {})}}; },
         "error: response error Unknown response code", 1},
        {"no addresses",
         [](const Bytes& q) {
             // The reply parses and reports no error, but an alias alone gives no address. That
             // ends the exchange without a second attempt.
             return std::vector<Out>{{dns_reply(q, 0, {testing::cname_record(5)})}};
         },
         "error: no records", 1},
        {"other id ignored",
         [&](const Bytes& q) {
             // The count of 1 shows that the client goes on listening within the same attempt
             // after a mismatch and does not send again.
             return std::vector<Out>{{wrong_id(dns_reply(q, 0, {a_record("198.51.100.1")}))},
                                     {dns_reply(q, 0, {a_record("192.0.2.5")})}};
         },
         "ips 192.0.2.5 ttl 60", 1},
        {"shorter than a header is a mismatch",
         [](const Bytes& q) {
             // These five bytes begin with the right id, so it is the length that must rule them
             // out.
             return std::vector<Out>{{Bytes(q.begin(), q.begin() + 5)},
                                     {dns_reply(q, 0, {a_record("192.0.2.6")})}};
         },
         "ips 192.0.2.6 ttl 60", 1},
        {"reply from another address dropped",
         [](const Bytes& q) {
             // The flag sends this datagram from another address. Its id and question are right,
             // so the sender is all that gives it away.
             return std::vector<Out>{{dns_reply(q, 0, {a_record("203.0.113.66")}), true},
                                     {dns_reply(q, 0, {a_record("192.0.2.7")})}};
         },
         "ips 192.0.2.7 ttl 60", 1},
        {"garbage with the right id and question",
         [](const Bytes& q) {
             // Id and question match, so this counts as the answer, and its parse failure ends the
             // exchange. Compare the rows below, where a mismatch leaves the client waiting for
             // the next datagram.
             Bytes r = dns_reply(q, 0, {});
             r[7] = 9;  // nine answers that are not there
             return std::vector<Out>{{r}};
         },
         "error: parse message failed: ", 1},
        // Not answers to this query, however well-formed: each is passed over like a wrong id.
        {"reply flag clear ignored",
         [](const Bytes& q) { return not_ours(q, [](Bytes& r) { r[2] &= 0x7F; }); },
         "ips 192.0.2.9 ttl 60", 1},
        {"other name ignored",
         [](const Bytes& q) { return not_ours(q, [](Bytes& r) { r[13] = 'x'; }); },
         "ips 192.0.2.9 ttl 60", 1},
        {"other type ignored",
         [](const Bytes& q) { return not_ours(q, [&](Bytes& r) { r[q.size() - 3] = 28; }); },
         "ips 192.0.2.9 ttl 60", 1},
        {"other class ignored",
         [](const Bytes& q) { return not_ours(q, [&](Bytes& r) { r[q.size() - 1] = 3; }); },
         "ips 192.0.2.9 ttl 60", 1},
        // Servers refuse or fail a query with a bare header: it answers the query all the same.
        {"refused without a question ends at once",
         [](const Bytes& q) {
             // The good reply queued behind the refusal must not be used: had the bare header been
             // passed over, the result would be 192.0.2.9.
             return std::vector<Out>{{bare_reply(q, 5)},
                                     {dns_reply(q, 0, {a_record("192.0.2.9")})}};
         },
         "error: response error Query Refused", 1},
        {"form error without a question",
         [](const Bytes& q) { return std::vector<Out>{{bare_reply(q, 1)}}; },
         "error: response error Form Error", 1},
        {"server failure without a question",
         [](const Bytes& q) { return std::vector<Out>{{bare_reply(q, 2)}}; },
         "error: response error Server Failure", 1},
        {"no question and no error: no records",
         [](const Bytes& q) { return std::vector<Out>{{bare_reply(q, 0)}}; }, "error: no records",
         1},
        {"no question with another id ignored",
         [&](const Bytes& q) {
             // Leaving out the question does not waive the id check.
             return std::vector<Out>{{wrong_id(bare_reply(q, 5))},
                                     {dns_reply(q, 0, {a_record("192.0.2.9")})}};
         },
         "ips 192.0.2.9 ttl 60", 1},
        {"two questions ignored",
         [](const Bytes& q) { return not_ours(q, [](Bytes& r) { r[5] = 2; }); },
         "ips 192.0.2.9 ttl 60", 1},
        {"cut inside the question ignored",
         [](const Bytes& q) { return not_ours(q, [&](Bytes& r) { r.resize(q.size() - 1); }); },
         "ips 192.0.2.9 ttl 60", 1},
        {"name in other letter case accepted",
         [](const Bytes& q) {
             // Byte 12 is the length of the first label and byte 13 its first letter, so this
             // turns "origin" into "Origin", which still matches. The earlier row that writes 'x'
             // there makes it "xrigin", another name.
             Bytes r = dns_reply(q, 0, {a_record("192.0.2.10")});
             r[13] = 'O';
             return std::vector<Out>{{r}};
         },
         "ips 192.0.2.10 ttl 60", 1},
        {"compression loop", [&](const Bytes& q) { return std::vector<Out>{{loop(q)}}; },
         "error: parse message failed: ", 1},
        {"silent server", [](const Bytes&) { return std::vector<Out>{}; },
         "error: recv timeout: deadline has elapsed", 2},
    };
    // Each row gets its own context, server and client, so no late datagram or count carries over
    // to the next.
    for (const auto& c : cases) {
        asio::io_context io;
        FakeDnsServer server(io, c.serve);
        DnsClient client(quick());
        auto before = Clock::now();
        auto r = run_task(io, dns_exchange(client, server.addr(), query_for("origin.test."),
                                           "origin.test", true));
        std::string got;
        if (r) {
            // The deadline is counted from a moment slightly after `before`, so the difference is
            // a little over the ttl. Adding half a second and cutting to whole seconds rounds to
            // the nearest: 60.02 s becomes 60.52 s and then 60.
            auto ttl =
                std::chrono::duration_cast<std::chrono::seconds>(r->deadline - before + 500ms)
                    .count();
            got = "ips ";
            // "ips " is four characters long, so the comma is put in from the second address on.
            for (const auto& a : r->ips) got += (got.size() > 4 ? "," : "") + a.to_string();
            got += " ttl " + std::to_string(ttl);
        } else {
            got = "error: " + r.error().message;
        }
        if (std::string(c.want).ends_with(": "))
            EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(server.queries().size(), c.queries) << c.what;
    }
}

// A server whose port is closed: the refusal comes back at once, each attempt fails with it
// instead of waiting out its time-out.
TEST(DnsExchange, ClosedPortFailsEachAttemptAtOnce) {
    asio::io_context io;
    SocketAddr closed;
    {
        // Port 0 lets the system pick a free port. The endpoint must be read while the socket is
        // open; leaving the block then closes it, so nothing listens there.
        ip::udp::socket probe(io, {ip::make_address("127.0.0.1"), 0});
        closed = SocketAddr(probe.local_endpoint());
    }
    LogCapture log;
    auto s = quick();
    s.timeout = 60s;  // would outlast the test's own limits if it were waited out
    DnsClient client(s);
    auto r = run_task(io, dns_exchange(client, closed, query_for("x.test."), "x.test", true));
    ASSERT_FALSE(r);
    // The system may report the refusal on the receive or on a send, so either text is accepted.
    EXPECT_TRUE(r.error().message.starts_with("recv failed: ") ||
                r.error().message.starts_with("send failed: "))
        << r.error().message;
    auto lines = log.messages("vintrel::app::dns_client");
    // One such line is logged per attempt, so two of them show that the first failure did not end
    // the exchange early.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("looking up host"); }),
              2);
}

TEST(DnsExchange, NoAttemptsAtAllAndLogLines) {
    asio::io_context io;
    LogCapture log;
    FakeDnsServer server(io, [](const Bytes& q) {
        return std::vector<Out>{{dns_reply(q, 0, {a_record("192.0.2.8")})}};
    });
    auto s = quick();
    // max_retries counts all attempts and not just the repeats: 2 gives two queries in the table
    // above, and 0 sends nothing.
    s.max_retries = 0;
    DnsClient none(s);
    auto r = run_task(io, dns_exchange(none, server.addr(), query_for("x.test."), "x.test", true));
    EXPECT_EQ(r.error().message, "all lookup attempts failed");
    EXPECT_TRUE(server.queries().empty());

    DnsClient client(quick());
    ASSERT_TRUE(
        run_task(io, dns_exchange(client, server.addr(), query_for("x.test."), "x.test", true)));
    // Capture began before the exchange with no attempts. Finding the "return" line directly after
    // the first "looking up" line therefore shows that the earlier exchange logged nothing here.
    auto lines = log.messages("vintrel::app::dns_client");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "looking up host x.test on " + server.addr().to_string());
    EXPECT_TRUE(lines[1].starts_with("return 1 ips (ttl 60) for x.test from " +
                                     server.addr().to_string() + " in "));
    EXPECT_EQ(lines[2], "ips for x.test:");
}

// Replies are untrusted: random damage to a valid reply must never read out of bounds.
TEST(DnsReply, DamagedRepliesAreRejectedSafely) {
    // A fixed seed, so that a failing round can be repeated.
    std::mt19937 rng(7);
    const Bytes q = query_for("origin.test.");
    // An alias and both address families, to let the damage fall on each of these record kinds.
    const Bytes good = dns_reply(
        q, 0, {testing::cname_record(30), a_record("192.0.2.1"), aaaa_record("2001:db8::1")});
    ASSERT_TRUE(read_dns_reply(good));
    for (int i = 0; i < 5000; ++i) {
        Bytes b = good;
        // One to eight bytes are overwritten; a random value may equal the old one, so a round can
        // leave the reply unchanged.
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        // About one round in four also cuts the reply to between 0 and size - 1 bytes, so the
        // reader meets an empty span too.
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        auto heap = std::make_unique<std::uint8_t[]>(b.size() + 1);
        std::copy(b.begin(), b.end(), heap.get());
        auto r = read_dns_reply(ConstByteSpan(heap.get(), b.size()));
        // Damage may fall on bytes that do not matter, so success is allowed, but it must never
        // come with an empty first part: a reply without addresses is an error.
        if (r) {
            EXPECT_FALSE(r->first.empty());
        }
    }
}

using testing::AnsweringDispatcher;

TEST(DnsExchange, RoutedThroughTheDispatcher) {
    asio::io_context io;
    const SocketAddr server(ip::make_address("192.0.2.53"), 53);
    DnsClient client(quick());
    // One client goes through the four states in turn: no dispatcher set, one that is gone, one
    // that fails, and one that answers.
    auto r = run_task(io, dns_exchange(client, server, query_for("a.test."), "a.test", false));
    EXPECT_EQ(r.error().message, "could not find a dispatcher");

    {
        auto gone = std::make_shared<AnsweringDispatcher>(io);
        // The client holds a weak reference, so the dispatcher dies with this block. That gives a
        // different error from never having had one, and it is why the later tests keep `d` alive
        // themselves.
        client.dispatcher = std::weak_ptr<DatagramDispatcher>(gone);
    }
    r = run_task(io, dns_exchange(client, server, query_for("a.test."), "a.test", false));
    EXPECT_EQ(r.error().message, "dispatcher is deallocated");

    auto d = std::make_shared<AnsweringDispatcher>(io);
    client.dispatcher = std::weak_ptr<DatagramDispatcher>(d);
    // The dispatcher's own error must reach the caller with its text unchanged.
    d->error = IoError::other("no available handler");
    r = run_task(io, dns_exchange(client, server, query_for("a.test."), "a.test", false));
    EXPECT_EQ(r.error().message, "no available handler");

    d->error.reset();
    d->st->answer = [](const Bytes& q) { return dns_reply(q, 0, {a_record("192.0.2.10")}); };
    r = run_task(io, dns_exchange(client, server, query_for("a.test."), "a.test", false));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(texts(r->ips), std::vector<std::string>{"192.0.2.10"});
    // The session handed over bears the "internal" tag. The look-up refuses to run for a session
    // marked that way, so the tag has to be set here.
    const Session& s = d->sessions.back();
    EXPECT_EQ(s.inbound_tag, "internal");
    EXPECT_EQ(s.network, Network::Udp);
    EXPECT_EQ(format_socks_addr(s.destination), "192.0.2.53:53");
    // A single target in all: the three failed exchanges sent no datagram.
    EXPECT_EQ(d->st->targets, std::vector<std::string>{"192.0.2.53:53"});
}

// A reload's write lock is granted while a look-up still waits for its reply; the look-up ends
// with the server it began with and fills the cache the client keeps, and the next one asks the
// new server.
TEST(DnsLookup, AReloadGetsInWhileAQueryWaitsForItsReply) {
    asio::io_context io;
    auto d = std::make_shared<AnsweringDispatcher>(io);
    d->st->answer = [](const Bytes& q) { return dns_reply(q, 0, {a_record("192.0.2.40")}); };
    // Keeps the answer back until release() is called, which leaves the look-up suspended for as
    // long as the reload needs.
    d->st->hold = true;
    auto settings = quick();
    settings.timeout = 30s;  // the held query waits for us alone
    auto client = common::make_locked<DnsClient>(settings);
    client->inner.servers = {SocketAddr(ip::make_address("192.0.2.53"), 53)};
    client->inner.dispatcher = std::weak_ptr<DatagramDispatcher>(d);
    config::InternalDns next;
    next.servers = {"192.0.2.54"};
    // Named strings that outlive the look-up coroutines; `slow` also serves as the cache key
    // afterwards.
    const std::string slow = "slow.test", later = "later.test";

    auto reload_meanwhile = [&]() -> Task<bool> {
        // Waits until one query is really held; trying the lock sooner could succeed before the
        // look-up had even begun.
        co_await d->st->until_held(1);
        bool reloaded = false;
        // try_lock and not a wait: if the look-up did hold the lock, a waiting writer would never
        // reach the release below and the test would hang. This way `reloaded` stays false and the
        // expectation reports it. The write lock ends with this statement, before the look-up goes
        // on.
        if (auto writer = client->mutex.try_lock())
            reloaded = reload_dns_client(client->inner, next).has_value();
        // Outside the condition, so that the look-up can finish even when the lock was not
        // granted.
        d->st->release();
        co_return reloaded;
    };
    auto [ips, reloaded] =
        run_task(io, [&]() -> Task<std::tuple<Result<std::vector<ip::address>>, bool>> {
            // && runs both coroutines side by side and yields both results once they are done. The
            // closure is a temporary that lasts until the end of the full expression; run_task
            // finishes inside it, so the captures stay valid.
            co_return co_await (lookup(client, slow) && reload_meanwhile());
        }());
    EXPECT_TRUE(reloaded) << "the query in flight held the client's lock";
    ASSERT_TRUE(ips) << ips.error().message;
    EXPECT_EQ(texts(*ips), std::vector<std::string>{"192.0.2.40"});
    EXPECT_EQ(d->st->targets, std::vector<std::string>{"192.0.2.53:53"});
    // The cache survived the reload, and the answer that arrived after it was still stored.
    EXPECT_TRUE(client->inner.ipv4_cache->lru.get(slow));

    ASSERT_TRUE(run_task(io, lookup(client, later)));
    EXPECT_EQ(d->st->targets.back(), "192.0.2.54:53");
}

// The router's re-match of one of the client's own query sessions would send its queries as
// internal sessions again, and so on without end: such a look-up is refused before any dispatch.
TEST(DnsLookup, ALookupAskedForAnInternalQuerySessionIsRefused) {
    asio::io_context io;
    auto d = std::make_shared<AnsweringDispatcher>(io);
    d->st->answer = [](const Bytes& q) { return dns_reply(q, 0, {a_record("192.0.2.40")}); };
    auto client = common::make_locked<DnsClient>(quick());
    client->inner.servers = {SocketAddr(ip::make_address("192.0.2.53"), 53)};
    client->inner.dispatcher = std::weak_ptr<DatagramDispatcher>(d);
    // The second name must differ from the first, or the cache could answer it and the refusal
    // would not be tested.
    const std::string first = "a.test", nested = "b.test";
    Session asking = new_default_session();
    asking.inbound_tag = "socks";
    // A look-up for a session with an ordinary inbound tag goes through. It also makes the
    // dispatcher record a genuine internal session for use below.
    ASSERT_TRUE(run_task(io, lookup(client, first, &asking)));
    ASSERT_EQ(d->sessions.size(), 1u);
    // A copy and not a reference, so that another dispatch adding to `sessions` could not disturb
    // it.
    const Session internal = d->sessions.back();
    auto r = run_task(io, lookup(client, nested, &internal));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "look-up of b.test refused: nested in an internal look-up");
    EXPECT_EQ(d->sessions.size(), 1u) << "nothing was dispatched for it";
}

TEST(ResolveHost, LiteralsCacheStaticHostsAndServers) {
    asio::io_context io;
    // Counts the queries that reached the server. The checks on it tell a cached, static or
    // literal answer from one that was asked for.
    int answered = 0;
    FakeDnsServer server(io, [&](const Bytes& q) {
        ++answered;
        // A ttl of 300 s keeps these entries alive for the whole test, so a repeated query cannot
        // be put down to expiry.
        return std::vector<Out>{{dns_reply(q, 0, {a_record("192.0.2.20", 300)})}};
    });
    DnsClient client(quick());
    client.servers = {server.addr()};

    // Literals never touch cache, table or server.
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "192.0.2.1", true))),
              std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "::1", false))),
              std::vector<std::string>{"::1"});
    EXPECT_EQ(answered, 0);

    // A miss asks the server and caches; the second look-up is answered from the cache.
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "origin.test", true))),
              std::vector<std::string>{"192.0.2.20"});
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "origin.test", true))),
              std::vector<std::string>{"192.0.2.20"});
    EXPECT_EQ(answered, 1);
    // Names are keys as written.
    ASSERT_TRUE(run_task(io, resolve_host(client, "Origin.test", true)));
    EXPECT_EQ(answered, 2);

    // An expired entry is a miss.
    client.ipv4_cache->lru.put("old.test",
                               CacheEntry{{ip::make_address("192.0.2.99")}, Clock::now() - 1s});
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "old.test", true))),
              std::vector<std::string>{"192.0.2.20"});
    EXPECT_EQ(answered, 3);

    // Static hosts: one address is answered as is and not cached; two are cached and then follow
    // promotions; an empty list asks the servers.
    client.hosts = std::make_shared<const DnsHosts>(DnsHosts{
        {"one.test", {ip::make_address("10.0.0.1")}},
        {"two.test", {ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2")}},
        {"none.test", {}},
    });
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "one.test", true))),
              std::vector<std::string>{"10.0.0.1"});
    // The lone static address must not appear in the cache, while the list of two is stored there
    // because promotion works on cached entries.
    EXPECT_FALSE(client.ipv4_cache->lru.get("one.test"));
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "two.test", true))),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    auto cached = client.ipv4_cache->lru.get("two.test");
    ASSERT_TRUE(cached);
    // Static entries get a lifetime of about 6000 s; the check leaves one second for the time that
    // has passed since.
    EXPECT_GT(cached->deadline, Clock::now() + 5999s);
    // promote_cached_ipv4 yields no value, so it is wrapped in a coroutine returning an int for
    // run_task.
    run_task(io, [&]() -> Task<int> {
        co_await promote_cached_ipv4(client, "two.test", ip::make_address_v4("10.0.0.2"));
        co_return 0;
    }());
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "two.test", true))),
              (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(texts(*run_task(io, resolve_host(client, "none.test", true))),
              std::vector<std::string>{"192.0.2.20"});
    EXPECT_EQ(answered, 4);

    // A name holding a NUL is no literal and reaches no server: both would see only its start.
    for (const auto& name :
         {std::string("192.0.2.1\0.ok", 13), std::string("origin.test\0.ok", 15)}) {
        // The names are built with explicit lengths, 9 + 1 + 3 = 13 and 11 + 1 + 3 = 15, because a
        // plain C string would end at the NUL. Cut short there, the first would pass as a literal
        // and the second would match the cached origin.test.
        auto r = run_task(io, resolve_host(client, name, true));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.ends_with(": the name holds a NUL byte"))
            << r.error().message;
    }
    EXPECT_EQ(answered, 4);

    // A DNS label holds at most 63 bytes, so one of 70 cannot be put into a query.
    auto bad = run_task(io, resolve_host(client, std::string(70, 'x') + ".test", true));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("invalid domain name [" + std::string(70, 'x') +
                                                ".test]: "))
        << bad.error().message;
}

TEST(ResolveHost, FirstServerToAnswerWinsAndAllFailingReportsTheLast) {
    asio::io_context io;
    FakeDnsServer silent(io, [](const Bytes&) { return std::vector<Out>{}; });
    FakeDnsServer refusing(io,
                           [](const Bytes& q) { return std::vector<Out>{{dns_reply(q, 5, {})}}; });
    FakeDnsServer good(io, [](const Bytes& q) {
        return std::vector<Out>{{dns_reply(q, 0, {a_record("192.0.2.30")})}};
    });
    DnsClient client(quick());
    // The silent server is listed first. Asked in turn, it would use up its two 300 ms attempts
    // before the good one was tried; the limit of 250 ms is below even one, so the servers must be
    // asked at the same time.
    client.servers = {silent.addr(), good.addr()};
    auto t0 = Clock::now();
    auto r = run_task(io, resolve_host(client, "fast.test", true));
    ASSERT_TRUE(r);
    EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.30"});
    EXPECT_LT(Clock::now() - t0, 250ms) << "the silent server cost nothing";

    client.servers = {silent.addr(), refusing.addr()};
    r = run_task(io, resolve_host(client, "nowhere.test", true));
    ASSERT_FALSE(r);
    // The refusal comes first; the silent server's time-out is the last failure.
    EXPECT_EQ(r.error().message,
              "all dns servers failed, last error: recv timeout: deadline has elapsed");
    // A failed look-up leaves nothing behind, so the next one asks the servers again.
    EXPECT_FALSE(client.ipv4_cache->lru.get("nowhere.test"));
}

TEST(ResolveHost, BothFamiliesWhenIpv6IsOn) {
    asio::io_context io;
    FakeDnsServer server(io, [](const Bytes& q) {
        // Tells the two queries apart by the low byte of the type, 28 being AAAA.
        bool aaaa = q[q.size() - 3] == 28;
        return std::vector<Out>{{aaaa ? dns_reply(q, 0, {aaaa_record("2001:db8::5")})
                                      : dns_reply(q, 0, {a_record("192.0.2.5")})}};
    });
    // The order must follow the preference setting and not which reply came in first.
    for (bool prefer : {false, true}) {
        auto s = quick();
        s.enable_ipv6 = true;
        s.prefer_ipv6 = prefer;
        // A new client per round: with the old one the second round would be answered from the
        // caches the first had filled.
        DnsClient client(s);
        client.servers = {server.addr()};
        auto r = run_task(io, resolve_host(client, "dual.test", true));
        ASSERT_TRUE(r);
        EXPECT_EQ(texts(*r), prefer ? (std::vector<std::string>{"2001:db8::5", "192.0.2.5"})
                                    : (std::vector<std::string>{"192.0.2.5", "2001:db8::5"}));
        // Each family is stored under the same name in its own cache, so a later look-up has to
        // join the two again.
        EXPECT_TRUE(client.ipv4_cache->lru.get("dual.test"));
        EXPECT_TRUE(client.ipv6_cache->lru.get("dual.test"));
        // Answered from both caches next time, in the same order.
        auto again = run_task(io, resolve_host(client, "dual.test", true));
        EXPECT_EQ(texts(*again), texts(*r));
    }
}

TEST(DnsCache, PromotionRotatesAndLruEvicts) {
    asio::io_context io;
    LogCapture log;
    DnsClient client(quick());
    auto ips = [](std::initializer_list<const char*> l) {
        std::vector<ip::address> v;
        for (auto* s : l) v.push_back(ip::make_address(s));
        return v;
    };
    client.ipv4_cache->lru.put(
        "h", CacheEntry{ips({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}), Clock::now() + 1h});
    auto promote = [&](const char* a) {
        run_task(io, [&]() -> Task<int> {
            co_await promote_cached_ipv4(client, "h", ip::make_address_v4(a));
            co_return 0;
        }());
        return texts(client.ipv4_cache->lru.get("h")->ips);
    };
    // The list is rotated and the address is not merely moved to the front: from 1,2,3,4,
    // promoting 3 gives 3,4,1,2, where a plain move would give 3,1,2,4.
    EXPECT_EQ(promote("10.0.0.3"),
              (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.1", "10.0.0.2"}));
    // Taken after the first promotion as a baseline. Promoting the address already in front, or
    // one not in the list, must change neither the order nor this count.
    auto logged = log.messages("vintrel::app::dns_client").size();
    EXPECT_EQ(promote("10.0.0.3"),
              (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(promote("10.9.9.9"),
              (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(log.messages("vintrel::app::dns_client").size(), logged)
        << "nothing to move, nothing logged";

    LruCache lru(2);
    lru.put("a", {});
    lru.put("b", {});
    EXPECT_TRUE(lru.get("a"));  // a is now the most recently used
    // The cache holds two, so adding c drops the least recently used. That is b, because the get
    // above renewed a; without that get it would be a.
    lru.put("c", {});
    EXPECT_TRUE(lru.get("a"));
    EXPECT_FALSE(lru.get("b"));
    EXPECT_TRUE(lru.get("c"));
    // A capacity of zero is raised to one.
    EXPECT_EQ(LruCache(0).capacity(), 1u);

    // An empty entry is never stored; the first address picks the cache.
    const std::string empty = "empty", v6first = "v6first";
    // The IPv4 address in second place does not split the entry: the whole list goes to the IPv6
    // cache and nothing to the other.
    CacheEntry v6entry{ips({"2001:db8::1", "10.0.0.1"}), Clock::now() + 1h};
    run_task(io, [&]() -> Task<int> {
        CacheEntry nothing;
        co_await cache_insert(client, empty, std::move(nothing));
        co_await cache_insert(client, v6first, v6entry);
        co_return 0;
    }());
    // Both caches are checked, as an entry without a first address has no family to choose one by.
    EXPECT_FALSE(client.ipv4_cache->lru.get("empty") || client.ipv6_cache->lru.get("empty"));
    EXPECT_TRUE(client.ipv6_cache->lru.get("v6first"));
    EXPECT_FALSE(client.ipv4_cache->lru.get("v6first"));
}

}  // namespace
}  // namespace vintrel::app
