// The engine's DNS client: its servers and static hosts, two caches of answers, the exchange of
// one query with one server (directly, or as an internal datagram session through the
// dispatcher so that DNS traffic follows the routing rules), and host resolution.
#pragma once

#include "common/dns_message.h"
#include "common/locked.h"
#include "common/resolver.h"
#include "config/internal_config.h"
#include "proxy/mod.h"
#include "session.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vintrel::app {

// The DNS client's own messages, named here as its callers always have.
using common::DnsRecordType;
using common::dns_reply_answers;
using common::new_dns_query;
using common::read_dns_reply;

// What the DNS client needs of the dispatcher: its datagram path, through which routed queries
// travel as internal sessions.
class DatagramDispatcher {
public:
    virtual ~DatagramDispatcher() = default;
    virtual Task<Result<proxy::OutboundDatagramPtr>> dispatch_datagram(Session session) = 0;
};

struct CacheEntry {
    // In preference order: the answer's order, later reordered by promotions.
    std::vector<boost::asio::ip::address> ips;
    // Still valid at this very instant; expired once the clock has passed it.
    std::chrono::steady_clock::time_point deadline;
};

// The multi-line debug form the DNS log events print.
std::string format_cache_entry(const CacheEntry& entry);

// Host text to entry, evicting the least recently used entry when full; a read counts as a use.
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    std::optional<CacheEntry> get(const std::string& host);
    void put(const std::string& host, CacheEntry entry);
    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    using Item = std::pair<std::string, CacheEntry>;
    std::size_t capacity_;
    std::list<Item> items_;  // most recently used first
    std::unordered_map<std::string, std::list<Item>::iterator> index_;
};

struct DnsCache {
    explicit DnsCache(std::size_t capacity) : lru(capacity) {}
    // Held only for one look-up or store, never across a wait. A plain lock: every dial of every
    // event loop passes through here, and an asynchronous one, handed from loop to loop, made each
    // dial wait behind the other loops' work.
    std::mutex mutex;
    LruCache lru;
};

// What the engine options fix for the life of the process, taken once when a client is built.
struct DnsSettings {
    std::uint64_t max_retries = 4;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(4);
    bool enable_ipv6 = false;
    bool prefer_ipv6 = false;
    std::size_t cache_size = 512;

    static DnsSettings from_options();
};

using DnsHosts = std::map<std::string, std::vector<boost::asio::ip::address>>;

// Cheap to copy, and a copy shares the caches: a look-up copies the client under the read lock and
// asks the servers on the copy once the lock is released, so that a reload never waits for a
// server's reply.
class DnsClient {
public:
    explicit DnsClient(DnsSettings settings = DnsSettings::from_options());

    DnsSettings settings;
    std::vector<SocketAddr> servers;  // port 53, in configuration order
    // Never changed in place, only replaced: a copy of the client then costs no copy of the table.
    std::shared_ptr<const DnsHosts> hosts = std::make_shared<const DnsHosts>();
    std::shared_ptr<DnsCache> ipv4_cache;
    std::shared_ptr<DnsCache> ipv6_cache;
    // Absent until the dispatcher is attached; never owning, so the dispatcher (which holds this
    // client) can go away.
    std::optional<std::weak_ptr<DatagramDispatcher>> dispatcher;
};

}  // namespace vintrel::app

namespace vintrel::common {

// The DNS client shared behind its lock is the protocols' resolver: its calls are the free
// functions below (direct_lookup, promote_cached_ip), which take the lock themselves.
// Made by make_locked only: a call holds the client through shared_from_this.
template <>
struct Locked<app::DnsClient> final : NameResolver,
                                      std::enable_shared_from_this<Locked<app::DnsClient>> {
    template <class... A>
    explicit Locked(A&&... args) : inner(std::forward<A>(args)...) {}

    Task<Result<std::vector<boost::asio::ip::address>>> direct_lookup(
        const std::string& host) override;
    Task<void> promote(const std::string& host, const boost::asio::ip::address& ip) override;

    mutable AsyncSharedMutex mutex;
    app::DnsClient inner;
};

}  // namespace vintrel::common

namespace vintrel::app {

using SharedDnsClient = common::SharedLocked<DnsClient>;

Result<SharedDnsClient> new_dns_client(const std::optional<config::InternalDns>& dns);
// Replaces servers and hosts (the caller holds the write lock); caches and dispatcher stay.
Result<void> reload_dns_client(DnsClient& client, const std::optional<config::InternalDns>& dns);
// The applying half of reload_dns_client, for servers and hosts loaded beforehand; cannot fail.
void apply_dns(DnsClient& client, std::vector<SocketAddr> servers, DnsHosts hosts);
Result<std::vector<SocketAddr>> load_dns_servers(const std::vector<std::string>& servers);
DnsHosts load_dns_hosts(const config::InternalDns& dns);
// Takes the write lock. Accepts the engine's std::weak_ptr<Dispatcher> as it is.
Task<void> attach_dns_dispatcher(const SharedDnsClient& client,
                                 std::weak_ptr<DatagramDispatcher> dispatcher);

// Sends `request` to `server` and waits for its answer, with the retries and time-outs of the
// settings. Reads `client` throughout: not the shared client's own record, but a copy of it.
Task<Result<CacheEntry>> dns_exchange(const DnsClient& client, const SocketAddr& server,
                                      const Bytes& request, const std::string& host,
                                      bool is_direct);

// IP literal, cache, static hosts, then every server at once. Reads `client` throughout, like
// dns_exchange.
Task<Result<std::vector<boost::asio::ip::address>>> resolve_host(const DnsClient& client,
                                                                 const std::string& host,
                                                                 bool is_direct);
Task<void> cache_insert(const DnsClient& client, const std::string& host, CacheEntry entry);

// The inbound tag of the sessions that carry the DNS client's routed queries.
inline constexpr std::string_view kInternalInboundTag = "internal";

// Both take the client's read lock only to copy the client, and resolve on the copy: a look-up that
// began before a reload ends with the servers and hosts it began with. `lookup` sends its queries
// through the dispatcher (routed); `direct_lookup` on sockets of its own, for look-ups that must
// not depend on routing.
// `asking` is the session the look-up is made for (the router's re-match). A look-up asked for
// one of the client's own query sessions is refused at once ("... nested in an internal look-up"):
// its queries would be internal sessions again, and a chain of them would never end.
Task<Result<std::vector<boost::asio::ip::address>>> lookup(const SharedDnsClient& client,
                                                           const std::string& host,
                                                           const Session* asking = nullptr);
Task<Result<std::vector<boost::asio::ip::address>>> direct_lookup(const SharedDnsClient& client,
                                                                  const std::string& host);

// Moves an address a connection has just succeeded with to the front of the host's entry.
Task<void> promote_cached_ipv4(const DnsClient& client, const std::string& host,
                               const boost::asio::ip::address_v4& ip);
Task<void> promote_cached_ipv6(const DnsClient& client, const std::string& host,
                               const boost::asio::ip::address_v6& ip);
// Takes the read lock and promotes in the cache of the address's family.
Task<void> promote_cached_ip(const SharedDnsClient& client, const std::string& host,
                             const boost::asio::ip::address& ip);

}  // namespace vintrel::app
