/*
 * Resolves a host name by trying the cheapest source first: an address literal, the caches, the
 * static hosts, then the configured servers. The public look-ups copy the client under its read
 * lock and run resolve_host on the copy, whose caches are shared, so an answer stored there serves
 * later look-ups too. For each record type race_servers starts one dns_exchange per server, and
 * each exchange opens a DnsTransport that hides whether the query travels on its own socket or
 * through the dispatcher. Answers go into a cache per address family, from which promote later
 * moves a working address to the front. The dispatcher must be attached before a routed look-up
 * can reach a server; direct ones work without it.
 */
#include "app/dns_client.h"

#include "common/dns_message.h"
#include "common/ip_literal.h"
#include "common/log.h"
#include "common/race.h"
#include "option/option.h"
#include "proxy/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <random>

namespace vintrel::app {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Addresses = std::vector<ip::address>;

namespace {

constexpr const char* kTarget = "vintrel::app::dns_client";
constexpr std::size_t kReplyBufferSize = 512;
// Used only for static hosts with two or more addresses, which are cached so that promotions can
// reorder them. After these 100 minutes the entry counts as expired and resolve_host stores the
// configured order afresh.
constexpr auto kStaticHostLifetime = std::chrono::seconds(6000);

// An IPv4-mapped IPv6 address is the IPv4 host it names.
ip::address unmapped(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// Where one exchange sends and receives: the halves of a dispatched session, or a socket of its
// own connected to the queried server, which hears only that server and learns at once when the
// server's port is closed (the next receive fails with "connection refused").
class DnsTransport {
public:
    // Leaves the transport in one of two states: socket_ set, or recv_ and send_ set. send and
    // recv choose their path by socket_ alone, so exactly one of the two must be filled in before
    // the transport is returned.
    static Task<Result<DnsTransport>> open(const DnsClient& client, const SocketAddr& server,
                                           bool is_direct) {
        DnsTransport t;
        t.server_ = server;
        if (is_direct) {
            // An outbound UDP socket, bound like every other one.
            auto sock = co_await proxy::new_udp_socket(server);
            if (!sock) co_return fail(std::move(sock.error()));
            auto to = server.udp();
            // An IPv6 socket (ENABLE_IPV6) reaches an IPv4 server at its mapped address.
            boost::system::error_code ec;
            auto local = sock->local_endpoint(ec);
            if (!ec && local.address().is_v6() && to.address().is_v4())
                to = ip::udp::endpoint(ip::make_address_v6(ip::v4_mapped, to.address().to_v4()),
                                       to.port());
            // Connecting a UDP socket sends nothing; it fixes the peer, which is why send can use
            // async_send without naming a destination. The address family must match the socket's
            // by now, hence the mapping above.
            sock->connect(to, ec);
            if (ec) co_return fail(IoError::from_code(ec));
            t.socket_.emplace(std::move(*sock));
            co_return t;
        }
        // Two different failures: an empty optional means that no dispatcher was ever attached,
        // while a lock that yields null means that the attached one has since been destroyed.
        if (!client.dispatcher) co_return fail_other("could not find a dispatcher");
        // The strong reference lives only while the session is dispatched.
        auto dispatcher = client.dispatcher->lock();
        if (!dispatcher) co_return fail_other("dispatcher is deallocated");
        Session s = new_default_session();
        // lookup compares this tag with the asking session's, and so refuses a look-up made on
        // behalf of a DNS query. Without the tag, routing a query by name could start another
        // query without end.
        s.inbound_tag = kInternalInboundTag;
        s.network = Network::Udp;
        s.destination = SocksAddr(server);
        auto datagram = co_await dispatcher->dispatch_datagram(std::move(s));
        dispatcher.reset();
        if (!datagram) co_return fail(std::move(datagram.error()));
        auto [recv, send] = (*datagram)->split();
        t.recv_ = std::move(recv);
        t.send_ = std::move(send);
        co_return t;
    }

    Task<Result<std::size_t>> send(ConstByteSpan request) {
        if (socket_) {
            auto [ec, n] = co_await socket_->async_send(
                asio::buffer(request.data(), request.size()), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return fail(IoError::from_code(ec));
            co_return n;
        }
        co_return co_await send_->send_to(request, SocksAddr(server_));
    }

    // One datagram; `from_server` is false for one a direct socket got from anyone else.
    Task<Result<std::pair<std::size_t, bool>>> recv(ByteSpan buf) {
        if (socket_) {
            // Lives in the coroutine frame, so it stays valid while the receive is pending and is
            // filled in by the time the await returns.
            ip::udp::endpoint from;
            auto [ec, n] = co_await socket_->async_receive_from(
                asio::buffer(buf.data(), buf.size()), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return fail(IoError::from_code(ec));
            // The connected socket takes datagrams from the server only; the check stays as a belt.
            bool ours =
                unmapped(from.address()) == unmapped(server_.ip) && from.port() == server_.port;
            co_return std::pair{n, ours};
        }
        auto r = co_await recv_->recv_from(buf);
        if (!r) co_return fail(std::move(r.error()));
        // r->first is the datagram's length. The sender is not examined on the routed path, so
        // there only the match of id and question in dns_exchange filters replies.
        co_return std::pair{r->first, true};
    }

private:
    SocketAddr server_;
    std::optional<ip::udp::socket> socket_;
    proxy::OutboundDatagramRecvHalfPtr recv_;
    proxy::OutboundDatagramSendHalfPtr send_;
};

}  // namespace

std::string format_cache_entry(const CacheEntry& e) {
    std::string out = "CacheEntry {\n    ips: [\n";
    for (const auto& a : e.ips) out += fmt::format("        {},\n", a.to_string());
    // The steady clock's own count since its epoch, not a time of day. It is split into seconds
    // and six padded digits: 12000345 microseconds print as 12.000345s.
    auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(e.deadline.time_since_epoch())
            .count();
    out += fmt::format("    ],\n    deadline: Instant({}.{:06}s),\n}}", since / 1000000,
                       since % 1000000);
    return out;
}

// Returns a copy, so the caller can use the entry after releasing the cache's mutex. The splice
// relinks the list node without moving it, which keeps the iterator stored in index_ valid. Expiry
// is not looked at here; from_cache does that.
std::optional<CacheEntry> LruCache::get(const std::string& host) {
    auto it = index_.find(host);
    if (it == index_.end()) return std::nullopt;
    items_.splice(items_.begin(), items_, it->second);
    return it->second->second;
}

// Storing a known host replaces its entry in place and evicts nothing, even when the cache is
// full. A new host in a full cache drops the back of the list: with capacity 2 and hosts a and b,
// b used last, storing c removes a.
void LruCache::put(const std::string& host, CacheEntry entry) {
    if (auto it = index_.find(host); it != index_.end()) {
        it->second->second = std::move(entry);
        items_.splice(items_.begin(), items_, it->second);
        return;
    }
    if (index_.size() >= capacity_) {
        // The index goes first, because its key is read from the list node that pop_back destroys.
        // The capacity is at least 1, so a full cache has a last item.
        index_.erase(items_.back().first);
        items_.pop_back();
    }
    items_.emplace_front(host, std::move(entry));
    index_.emplace(host, items_.begin());
}

DnsSettings DnsSettings::from_options() {
    DnsSettings s;
    s.max_retries = option::max_dns_retries();
    s.timeout = std::chrono::seconds(option::dns_timeout());
    s.enable_ipv6 = option::enable_ipv6();
    s.prefer_ipv6 = option::prefer_ipv6();
    s.cache_size = option::dns_cache_size();
    return s;
}

// Each family's cache gets the full cache_size, so the two together can hold twice that many
// entries.
DnsClient::DnsClient(DnsSettings s)
    : settings(s),
      ipv4_cache(std::make_shared<DnsCache>(s.cache_size)),
      ipv6_cache(std::make_shared<DnsCache>(s.cache_size)) {}

// All or nothing: one text that is not an address literal fails the whole list, and so does an
// empty list. A successful result therefore holds at least one server.
Result<std::vector<SocketAddr>> load_dns_servers(const std::vector<std::string>& texts) {
    std::vector<SocketAddr> out;
    for (const auto& t : texts) {
        auto a = common::parse_ip_literal(t);
        if (!a) return fail(ErrorKind::InvalidInput, "invalid IP address syntax");
        out.emplace_back(*a, 53);
    }
    if (out.empty()) return fail_other("no dns servers");
    return out;
}

// Addresses that do not parse are skipped without an error. A name left with no valid address
// keeps an empty list, which resolve_host treats as if the name were not configured.
DnsHosts load_dns_hosts(const config::InternalDns& dns) {
    DnsHosts hosts;
    for (const auto& [name, ips] : dns.hosts) {
        auto& list = hosts[name];
        for (const auto& v : ips.values)
            if (auto a = common::parse_ip_literal(v)) list.push_back(*a);
    }
    return hosts;
}

Result<SharedDnsClient> new_dns_client(const std::optional<config::InternalDns>& dns) {
    if (!dns) return fail_other("empty dns config");
    auto servers = load_dns_servers(dns->servers);
    if (!servers) return fail(std::move(servers.error()));
    auto client = common::make_locked<DnsClient>();
    client->inner.servers = std::move(*servers);
    client->inner.hosts = std::make_shared<const DnsHosts>(load_dns_hosts(*dns));
    return client;
}

// Everything that can fail happens before apply_dns, so a bad configuration leaves the client with
// its previous servers and hosts.
Result<void> reload_dns_client(DnsClient& client, const std::optional<config::InternalDns>& dns) {
    if (!dns) return fail_other("empty dns config");
    auto servers = load_dns_servers(dns->servers);
    if (!servers) return fail(std::move(servers.error()));
    apply_dns(client, std::move(*servers), load_dns_hosts(*dns));
    return {};
}

void apply_dns(DnsClient& client, std::vector<SocketAddr> servers, DnsHosts hosts) {
    client.servers = std::move(servers);
    // Swaps the pointer rather than editing the table: look-ups running on earlier copies of the
    // client keep the old table alive until they finish.
    client.hosts = std::make_shared<const DnsHosts>(std::move(hosts));
}

Task<void> attach_dns_dispatcher(const SharedDnsClient& client,
                                 std::weak_ptr<DatagramDispatcher> dispatcher) {
    auto guard = co_await client->mutex.lock();
    client->inner.dispatcher = std::move(dispatcher);
}

// Opens one transport and reuses it for every attempt. Send failures, receive failures and
// time-outs lead to the next attempt; a reply that matches the query but that read_dns_reply
// rejects ends the exchange at once. The references must stay valid until the task completes.
Task<Result<CacheEntry>> dns_exchange(const DnsClient& client, const SocketAddr& server,
                                      const Bytes& request, const std::string& host,
                                      bool is_direct) {
    auto transport = co_await DnsTransport::open(client, server, is_direct);
    if (!transport) co_return fail(std::move(transport.error()));
    if (request.size() < common::kDnsHeaderSize) co_return fail_other("invalid dns request");
    std::optional<IoError> last;

    // The setting counts all attempts, the first included: 4 means at most four sends, and 0 means
    // none, which leads straight to the final error below.
    for (std::uint64_t attempt = 1; attempt <= client.settings.max_retries; ++attempt) {
        VLOG_DEBUG(kTarget, "looking up host {} on {}", host, server.to_string());
        const auto start = Clock::now();
        if (auto s = co_await transport->send(request); !s) {
            last = IoError::other("send failed: " + s.error().message);
            continue;
        }
        // Each attempt gets the full time-out, counted from the end of its send. With 4 attempts
        // of 4 seconds, a silent server holds the exchange for about 16 seconds.
        const auto deadline = Clock::now() + client.settings.timeout;
        std::optional<Bytes> reply;
        while (!reply) {
            // Recomputed on every pass, so ignored datagrams use up the attempt's time instead of
            // renewing it: one that arrives after 1 of 4 seconds leaves 3. The check for zero or
            // less ends the attempt even when such datagrams keep coming.
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                last = IoError::other("recv timeout: deadline has elapsed");
                break;
            }
            Bytes buf(kReplyBufferSize);
            std::string elapsed = "deadline has elapsed";
            auto got = co_await common::with_timeout(transport->recv(ByteSpan(buf)), left,
                                                     std::move(elapsed));
            // Ends this attempt only. A refused connection is reported without waiting for the
            // deadline and the next attempt follows with no pause, so a closed port can use up all
            // attempts quickly.
            if (!got) {
                last = IoError::other(
                    (got.error().kind == ErrorKind::TimedOut ? "recv timeout: " : "recv failed: ") +
                    got.error().message);
                break;
            }
            auto [n, from_server] = *got;
            // Anything but a reply to this query (its id and its question), from this server, is
            // ignored until the deadline.
            if (!from_server || !dns_reply_answers(request, ConstByteSpan(buf).first(n))) continue;
            // Cuts off the unused tail, so that the parser sees just the bytes received and not
            // the zeros the buffer was filled with.
            buf.resize(n);
            reply = std::move(buf);
        }
        if (!reply) continue;

        auto answer = read_dns_reply(*reply);
        if (!answer) co_return fail(std::move(answer.error()));
        auto& [ips, ttl] = *answer;
        const auto now = Clock::now();
        VLOG_DEBUG(kTarget, "return {} ips (ttl {}) for {} from {} in {}ms", ips.size(), ttl, host,
                   server.to_string(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        const auto ttl_span = std::chrono::seconds(ttl);
        // Compares by subtraction, because adding first could already overflow the time point. A
        // ttl of 0 passes and gives an entry that expires as soon as the clock moves on.
        if (Clock::time_point::max() - now < ttl_span) co_return fail_other("invalid ttl");
        CacheEntry entry{std::move(ips), now + ttl_span};
        VLOG_TRACE(kTarget, "ips for {}:\n{}", host, format_cache_entry(entry));
        co_return entry;
    }
    // Each failed attempt sets `last`, so the generic message after this line is reached only when
    // no attempt was made at all.
    if (last) co_return fail(std::move(*last));
    co_return fail_other("all lookup attempts failed");
}

// Picks the cache by the family of the first address alone. An empty answer is not stored, so the
// next look-up of that host asks the servers again.
Task<void> cache_insert(const DnsClient& client, const std::string& host, CacheEntry entry) {
    if (entry.ips.empty()) co_return;
    auto& cache = entry.ips.front().is_v6() ? *client.ipv6_cache : *client.ipv4_cache;
    std::lock_guard guard(cache.mutex);
    cache.lru.put(host, std::move(entry));
}

namespace {

// The cached addresses of the host, or nothing when a read cache misses or holds an expired entry.
Task<std::optional<Addresses>> from_cache(const DnsClient& client, const std::string& host) {
    // The reading order becomes the order of the addresses returned: with prefer_ipv6 the IPv6
    // ones come first. With IPv6 disabled the IPv6 cache is not consulted at all.
    std::vector<DnsCache*> order;
    if (!client.settings.enable_ipv6) {
        order = {client.ipv4_cache.get()};
    } else if (client.settings.prefer_ipv6) {
        order = {client.ipv6_cache.get(), client.ipv4_cache.get()};
    } else {
        order = {client.ipv4_cache.get(), client.ipv6_cache.get()};
    }
    Addresses out;
    for (auto* cache : order) {
        std::optional<CacheEntry> e;
        {
            std::lock_guard guard(cache->mutex);
            e = cache->lru.get(host);
        }
        // A host absent from one cache is still answered from the other alone. An expired entry is
        // stricter: it discards what has been gathered so far and makes the whole look-up a miss,
        // so that both families are asked for again.
        if (!e) continue;
        if (Clock::now() > e->deadline)
            co_return std::nullopt;  // left in place for the next insert
        out.insert(out.end(), e->ips.begin(), e->ips.end());
    }
    if (out.empty()) co_return std::nullopt;
    co_return out;
}

// All servers at once for one record type: the first answer wins, else the last failure.
Task<Result<CacheEntry>> race_servers(const DnsClient& client, const Bytes& request,
                                      const std::string& host, bool is_direct) {
    std::vector<std::function<Task<Result<CacheEntry>>()>> tasks;
    for (const auto& server : client.servers)
        tasks.push_back([&client, &request, &host, server, is_direct] {
            // The lambda is no coroutine itself, and dns_exchange takes the server by reference to
            // the captured copy, so the stored function must outlive the task it returns. The
            // request and host belong to the caller, which waits for the race to end.
            return dns_exchange(client, server, request, host, is_direct);
        });
    co_return co_await common::first_success(std::move(tasks));
}

}  // namespace

Task<Result<Addresses>> resolve_host(const DnsClient& client, const std::string& host,
                                     bool is_direct) {
    // A literal is returned before any cache or server is touched, so it resolves even when no
    // server answers, and regardless of the IPv6 settings.
    if (auto literal = common::parse_ip_literal(host)) co_return Addresses{*literal};
    if (auto cached = co_await from_cache(client, host)) co_return std::move(*cached);

    if (auto it = client.hosts->find(host); it != client.hosts->end() && !it->second.empty()) {
        const auto& ips = it->second;
        // A single address has no order to improve, so it is served from the table each time. With
        // two or more, the cached copy is what promote reorders, and later look-ups find it before
        // they get here.
        if (ips.size() >= 2) {
            // Named, not a temporary: GCC 12 mishandles prvalue arguments of awaited coroutines.
            CacheEntry entry{ips, Clock::now() + kStaticHostLifetime};
            co_await cache_insert(client, host, std::move(entry));
        }
        co_return ips;
    }

    // The trailing dot marks the name as complete from the root. It is used only in the check and
    // the queries; caches, static hosts and log lines use the name as given.
    const std::string fqdn = host + ".";
    if (auto name = common::check_dns_name(fqdn); !name)
        co_return fail_other("invalid domain name [" + host + "]: " + name.error().message);

    // The order here is carried through requests and results to the addresses returned, so it
    // decides which family a caller sees first.
    std::vector<DnsRecordType> families;
    if (!client.settings.enable_ipv6)
        families = {DnsRecordType::A};
    else if (client.settings.prefer_ipv6)
        families = {DnsRecordType::AAAA, DnsRecordType::A};
    else
        families = {DnsRecordType::A, DnsRecordType::AAAA};
    std::vector<Bytes> requests;
    // All queries are built before the first is sent, so a failure here leaves no exchange
    // running.
    for (auto f : families) {
        auto q = new_dns_query(fqdn, f);
        if (!q) co_return fail(std::move(q.error()));
        requests.push_back(std::move(*q));
    }

    std::vector<Result<CacheEntry>> results;
    if (requests.size() == 1) {
        results.push_back(co_await race_servers(client, requests[0], host, is_direct));
    } else {
        // Runs both races at once and waits for both, so the slower family sets the time taken. A
        // failure is a value here, not an exception, so it does not cancel the other race.
        auto [first, second] = co_await (race_servers(client, requests[0], host, is_direct) &&
                                         race_servers(client, requests[1], host, is_direct));
        results.push_back(std::move(first));
        results.push_back(std::move(second));
    }

    Addresses out;
    std::optional<IoError> last;
    for (auto& r : results) {
        if (r) {
            // Copied before the entry is moved into the cache on the next line, which leaves
            // r->ips unusable.
            out.insert(out.end(), r->ips.begin(), r->ips.end());
            co_await cache_insert(client, host, std::move(*r));
        } else {
            last = IoError::other("all dns servers failed, last error: " + r.error().message);
        }
    }
    // One family with addresses is enough: a failure of the other is then not reported. The last
    // message is for servers that did answer, but with no addresses for any type asked.
    if (!out.empty()) co_return out;
    if (last) co_return fail(std::move(*last));
    co_return fail_other("could not resolve to any address");
}

namespace {

Task<Result<Addresses>> resolve_on_copy(const SharedDnsClient& client, const std::string& host,
                                        bool is_direct) {
    // Declared outside the block so that the copy outlives the guard. Awaiting resolve_host inside
    // the block would keep the read lock during the whole exchange and hold up a reload.
    std::optional<DnsClient> copy;
    {
        auto guard = co_await client->mutex.lock_shared();
        copy.emplace(client->inner);
    }
    co_return co_await resolve_host(*copy, host, is_direct);
}

}  // namespace

Task<Result<Addresses>> lookup(const SharedDnsClient& client, const std::string& host,
                               const Session* asking) {
    // Checked before the client is locked or copied. A null `asking` means that no session is
    // behind the look-up, and it passes.
    if (asking && asking->inbound_tag == kInternalInboundTag)
        co_return fail_other("look-up of " + host + " refused: nested in an internal look-up");
    co_return co_await resolve_on_copy(client, host, false);
}

Task<Result<Addresses>> direct_lookup(const SharedDnsClient& client, const std::string& host) {
    co_return co_await resolve_on_copy(client, host, true);
}

namespace {

// Works on a copy, so the cache's mutex is free during the search and the logging. The entry is
// stored with the deadline it had: a promotion changes the order but does not prolong the entry's
// life.
Task<void> promote(DnsCache& cache, const std::string& host, const ip::address& ip) {
    std::optional<CacheEntry> entry;
    {
        std::lock_guard guard(cache.mutex);
        entry = cache.lru.get(host);
    }
    // Leaves early when nothing is cached or the address already leads, so repeated connections to
    // the same address cause no second store.
    if (!entry || entry->ips.empty() || entry->ips.front() == ip) co_return;
    auto pos = std::find(entry->ips.begin(), entry->ips.end(), ip);
    if (pos == entry->ips.end()) co_return;
    VLOG_TRACE(kTarget, "updates DNS cache item from\n{}", format_cache_entry(*entry));
    // Addresses ahead of the chosen one move to the end, with the cyclic order kept: promoting b
    // in [a, b, c] gives [b, c, a].
    std::rotate(entry->ips.begin(), pos, entry->ips.end());
    VLOG_TRACE(kTarget, "to\n{}", format_cache_entry(*entry));
    {
        std::lock_guard guard(cache.mutex);
        cache.lru.put(host, std::move(*entry));
    }
    VLOG_TRACE(kTarget, "updated cache");
}

}  // namespace

Task<void> promote_cached_ipv4(const DnsClient& client, const std::string& host,
                               const ip::address_v4& a) {
    co_await promote(*client.ipv4_cache, host, ip::address(a));
}

Task<void> promote_cached_ipv6(const DnsClient& client, const std::string& host,
                               const ip::address_v6& a) {
    co_await promote(*client.ipv6_cache, host, ip::address(a));
}

Task<void> promote_cached_ip(const SharedDnsClient& client, const std::string& host,
                             const ip::address& a) {
    // The read lock is enough, because the client's own fields stay as they are and the cache
    // entry is guarded by the cache's mutex.
    auto guard = co_await client->mutex.lock_shared();
    if (a.is_v4())
        co_await promote_cached_ipv4(client->inner, host, a.to_v4());
    else
        co_await promote_cached_ipv6(client->inner, host, a.to_v6());
}

}  // namespace vintrel::app

namespace vintrel::common {

Task<Result<app::Addresses>> Locked<app::DnsClient>::direct_lookup(const std::string& host) {
    // Keeps this object alive in the coroutine frame across every suspension, even if the caller
    // drops its pointer; the free function holds only a reference to it. The object must already
    // be owned by a shared_ptr, or shared_from_this throws.
    const auto self = shared_from_this();
    co_return co_await app::direct_lookup(self, host);
}

Task<void> Locked<app::DnsClient>::promote(const std::string& host,
                                           const boost::asio::ip::address& ip) {
    // Held for the same reason as in direct_lookup: the awaited function locks a mutex that is a
    // member of this object.
    const auto self = shared_from_this();
    co_await app::promote_cached_ip(self, host, ip);
}

}  // namespace vintrel::common
