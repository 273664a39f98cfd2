#include "proxy/quic/endpoint.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/heap_trim.h"
#include "common/log.h"
#include "proxy/chain/handshake_bound.h"
#include "proxy/quic/datagram_io.h"
#include "proxy/quic/wire.h"
#include "session.h"

namespace vintrel::proxy::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// How long a client may take to come back with the token of our Retry.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

}  // namespace

// Looked up for every datagram: fixed-size, so that a look-up allocates nothing.
struct CidKey {
    std::uint8_t len = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    static CidKey of(const std::uint8_t* d, std::size_t n) {
        CidKey k;
        k.len = static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
        std::memcpy(k.bytes.data(), d, k.len);
        return k;
    }
    friend auto operator<=>(const CidKey&, const CidKey&) = default;
};

// The connection of the previous datagram of a batch, and the id it was found by.
struct Batched {
    CidKey key;
    std::shared_ptr<Connection> conn;
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<DatagramSocket> io;
    std::shared_ptr<const TlsConfig> tls;
    std::function<void(std::shared_ptr<Connection>)> on_connection;
    udp::endpoint local;
    std::mutex mu;
    std::map<CidKey, std::shared_ptr<Connection>> by_cid;
    HandshakeLimits limits;
    // Connections admitted whose handshake has neither completed nor ended.
    std::shared_ptr<std::atomic<std::size_t>> in_handshake =
        std::make_shared<std::atomic<std::size_t>>(0);
    // The key of our Retry tokens: a token proves that its client received what we sent to its
    // address. Fresh per endpoint: a token outlives neither its few seconds nor the endpoint.
    std::uint8_t token_secret[32];
    std::atomic<bool> retrying{false};
    common::AbortOnDrop watching;  // watch_handshakes, while new clients must answer a Retry

    // Handshakes in progress per client address and per client network.
    std::mutex address_mu;
    std::map<asio::ip::address, std::size_t> by_address;
    std::map<asio::ip::address, std::size_t> by_network;
    // Handshakes whose client did not prove its address, oldest first; an entry whose handshake
    // has ended (its flag cleared) is dropped as the list is walked.
    struct Unproven {
        std::weak_ptr<Connection> conn;
        std::shared_ptr<std::atomic<bool>> in_handshake;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<Unproven> unproven;

    static std::size_t count_in(const std::map<asio::ip::address, std::size_t>& m,
                                const asio::ip::address& a) {
        auto it = m.find(a);
        return it == m.end() ? 0 : it->second;
    }
    static void count_down(std::map<asio::ip::address, std::size_t>& m,
                           const asio::ip::address& a) {
        if (auto it = m.find(a); it != m.end() && --it->second == 0) m.erase(it);
    }

    // Handshakes in progress from the address and from its network.
    std::pair<std::size_t, std::size_t> handshakes_from(const asio::ip::address& a) {
        const auto net = chain::HandshakeBound::network_of(a);
        std::lock_guard lk(address_mu);
        return {count_in(by_address, a), count_in(by_network, net)};
    }

    // Counts one handshake more for `a`; the function gives it back and clears `flag`.
    std::function<void()> take_address_slot(const asio::ip::address& a,
                                            std::shared_ptr<std::atomic<bool>> flag) {
        const auto net = chain::HandshakeBound::network_of(a);
        {
            std::lock_guard lk(address_mu);
            ++by_address[a];
            ++by_network[net];
        }
        return [weak = weak_from_this(), a, net, flag = std::move(flag)] {
            flag->store(false, std::memory_order_relaxed);
            auto ep = weak.lock();
            if (!ep) return;
            std::lock_guard lk(ep->address_mu);
            count_down(ep->by_address, a);
            count_down(ep->by_network, net);
        };
    }

    // Ends unproven handshakes: the oldest one (`oldest_only`), or every one older than
    // `unproven_for`. Whether one was ended.
    bool end_unproven(bool oldest_only) {
        std::vector<std::shared_ptr<Connection>> ending;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lk(address_mu);
            while (!unproven.empty()) {
                auto& u = unproven.front();
                auto conn =
                    u.in_handshake->load(std::memory_order_relaxed) ? u.conn.lock() : nullptr;
                if (conn && !oldest_only && now - u.since < limits.unproven_for) break;
                unproven.pop_front();
                if (!conn) continue;
                ending.push_back(std::move(conn));
                if (oldest_only) break;
            }
        }
        for (auto& c : ending) c->close();
        return !ending.empty();
    }

    std::shared_ptr<Connection> find(const CidKey& k) {
        std::lock_guard lk(mu);
        auto it = by_cid.find(k);
        return it == by_cid.end() ? nullptr : it->second;
    }

    void close_all() {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lk(mu);
            for (auto& [k, c] : by_cid) all.push_back(c);
            by_cid.clear();
        }
        for (auto& c : all) c->close();
    }

    void send_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t got,
                    const udp::endpoint& to) {
        // Smaller than what came, so a reset never amplifies; too small a packet gets none.
        if (got < 43 || dcidlen == 0) return;
        ngtcp2_cid cid;
        ngtcp2_cid_init(&cid, dcid, dcidlen);
        std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
        const auto& secret = tls->reset_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(),
                                                         &cid) != 0)
            return;
        std::uint8_t rand[32];
        const std::size_t randlen =
            std::min<std::size_t>(sizeof rand, got - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
        random_bytes(rand, randlen);
        std::uint8_t buf[64];
        auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
        if (n > 0)
            ::sendto(socket->native_handle(), buf, static_cast<std::size_t>(n), MSG_DONTWAIT,
                     to.data(), to.size());
    }

    Task<void> run_connection(std::shared_ptr<Connection> conn) {
        if (auto r = co_await conn->handshake_done(); !r) {
            VLOG_DEBUG(kTarget, "QUIC handshake from {} failed: {}",
                       SocketAddr(conn->remote()).to_string(), r.error().message);
            co_return;
        }
        on_connection(std::move(conn));
    }

    // While new clients must answer a Retry: says when they need not any more, and gives the
    // memory of the half-open connections that have gone back to the system. The allocator keeps
    // it otherwise, and a flood would leave the node that much bigger for good.
    static Task<void> watch_handshakes(std::weak_ptr<EndpointState> weak) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        std::size_t last = SIZE_MAX;
        for (;;) {
            tick.expires_after(std::chrono::seconds(1));
            co_await tick.async_wait(asio::use_awaitable);
            auto ep = weak.lock();
            if (!ep) co_return;
            // Under pressure a client that never proved its address holds its slot only briefly.
            if (ep->retrying) ep->end_unproven(false);
            const std::size_t busy = ep->in_handshake->load(std::memory_order_relaxed);
            if (busy < last) common::give_back_free_heap();
            const bool settled = busy >= last;
            last = busy;
            if (ep->retrying && busy < ep->limits.retry_above / 2) {
                ep->retrying = false;
                VLOG_INFO(kTarget, "QUIC: {} handshakes in progress, new clients need no Retry",
                          busy);
            }
            if (!ep->retrying && settled) co_return;
        }
    }

    // Answers a client's Initial with a Retry: the client comes back with the token, from the
    // address it claims, before this endpoint spends anything on its handshake.
    void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
        ngtcp2_cid scid;
        scid.datalen = kScidLen;
        random_bytes(scid.data, scid.datalen);
        std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        const auto tokenlen = ngtcp2_crypto_generate_retry_token(
            token, token_secret, sizeof token_secret, hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(to.data()),
            static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ns());
        if (tokenlen < 0) return;
        std::uint8_t buf[kMaxPacket];
        const auto n =
            ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                      static_cast<std::size_t>(tokenlen));
        if (n > 0)
            ::sendto(socket->native_handle(), buf, static_cast<std::size_t>(n), MSG_DONTWAIT,
                     to.data(), to.size());
    }

    void accept_new(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                    const asio::any_io_executor& ex) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) {
            VLOG_DEBUG(kTarget, "QUIC packet from {} refused: not a valid initial packet",
                       SocketAddr(from).to_string());
            return;
        }
        // A client back from a Retry: its token must be ours, recent, and for this address.
        std::optional<ngtcp2_cid> retried_odcid;
        if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            ngtcp2_cid odcid;
            if (ngtcp2_crypto_verify_retry_token(
                    &odcid, hd.token.base, hd.token.len, token_secret, sizeof token_secret,
                    hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                    static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, kRetryTokenLifetime,
                    now_ns()) != 0) {
                VLOG_DEBUG(kTarget, "QUIC packet from {} refused: invalid retry token",
                           SocketAddr(from).to_string());
                return;
            }
            retried_odcid = odcid;
        }
        // Half-open connections cost memory and a signature each, and anyone can ask for them
        // with one datagram from a forged address: once the node is under pressure every client
        // proves its address first, and past the last bound a client that has proved it takes the
        // place of the unproven handshake that has waited longest.
        // One address holds at most `per_address` of them and one network `per_network`,
        // proven or not, so that a host that floods (and answers every Retry) from however many
        // addresses of its network leaves the other slots to everyone else.
        const std::size_t busy = in_handshake->load(std::memory_order_relaxed);
        const auto [mine, my_network] = handshakes_from(from.address());
        const bool crowded = mine >= limits.per_address || my_network >= limits.per_network;
        if (busy >= limits.retry_above && !retrying.exchange(true)) {
            VLOG_INFO(kTarget, "QUIC: {} handshakes in progress, new clients must answer a Retry",
                      busy);
            watching = common::AbortOnDrop(
                common::spawn_abortable(ex, watch_handshakes(weak_from_this())));
        }
        // A Retry costs nothing to keep, and is smaller than what asked for it: every client
        // that must prove its address is answered, also while every slot is taken.
        if ((busy >= limits.retry_above || crowded) && !retried_odcid) {
            send_retry(hd, from);
            return;
        }
        if (crowded || (busy >= limits.max && !(retried_odcid && end_unproven(true)))) {
            VLOG_DEBUG(kTarget,
                       "QUIC connection from {} refused: {} handshakes in progress, {} from its "
                       "address, {} from its network",
                       SocketAddr(from).to_string(), busy, mine, my_network);
            return;
        }
        ngtcp2_cid scid;
        scid.datalen = kScidLen;
        random_bytes(scid.data, scid.datalen);
        std::weak_ptr<EndpointState> weak = shared_from_this();
        Connection::ServerSide side;
        side.tls = tls;
        side.socket = socket;
        side.io = io;
        side.local = local;
        side.from = from;
        side.hd = &hd;
        side.retried_odcid = retried_odcid ? &*retried_odcid : nullptr;
        side.scid = &scid;
        auto flag = std::make_shared<std::atomic<bool>>(true);
        side.slot = HandshakeSlot(in_handshake, take_address_slot(from.address(), flag));
        auto made = Connection::accept(std::move(side));
        if (!made) {
            VLOG_DEBUG(kTarget, "QUIC connection from {} refused: {}", SocketAddr(from).to_string(),
                       made.error().message);
            return;
        }
        std::shared_ptr<Connection> c = std::move(*made);
        if (!retried_odcid) {
            std::lock_guard lk(address_mu);
            // Ended ones at the front go first, so the list stays about as long as the slots.
            while (!unproven.empty() &&
                   !unproven.front().in_handshake->load(std::memory_order_relaxed))
                unproven.pop_front();
            unproven.push_back({c, flag, std::chrono::steady_clock::now()});
        }
        // The connection's own ids, kept with its hooks: a new id or the connection's end
        // touches only its own entries of the table, never a walk of every connection's.
        auto ids = std::make_shared<std::vector<CidKey>>();
        std::weak_ptr<Connection> weak_conn = c;
        c->set_id_hooks(
            [weak, weak_conn, ids](const ngtcp2_cid& cid, bool add) {
                auto ep = weak.lock();
                if (!ep) return;
                const auto key = CidKey::of(cid.data, cid.datalen);
                std::lock_guard lk(ep->mu);
                if (add) {
                    auto conn = weak_conn.lock();
                    if (conn && ep->by_cid.emplace(key, std::move(conn)).second)
                        ids->push_back(key);
                } else if (auto it = std::find(ids->begin(), ids->end(), key); it != ids->end()) {
                    ids->erase(it);
                    ep->by_cid.erase(key);
                }
            },
            [weak, ids] {
                auto ep = weak.lock();
                if (!ep) return;
                std::lock_guard lk(ep->mu);
                for (const auto& key : *ids) ep->by_cid.erase(key);
                ids->clear();
            });
        {
            std::lock_guard lk(mu);
            for (const auto& key :
                 {CidKey::of(hd.dcid.data, hd.dcid.datalen), CidKey::of(scid.data, scid.datalen)})
                if (by_cid.emplace(key, c).second) ids->push_back(key);
        }
        c->receive(data, len);
        c->spawn_drive(ex);
        (void)common::spawn_abortable(ex, run_connection(c));
    }

    // One datagram of the endpoint's socket: to its connection, a new one, or answered statelessly.
    // The connection it went to is returned, to be woken once the batch is through; `last` is the
    // previous datagram's, which most datagrams of a batch share.
    Connection* on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                            const asio::any_io_executor& ex, Batched& last) {
        if (n < kMinPacket) {
            VLOG_DEBUG(kTarget, "QUIC packet from {} dropped: {} bytes is too short",
                       SocketAddr(from).to_string(), n);
            return nullptr;
        }
        ngtcp2_version_cid vc;
        int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen);
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
            std::uint8_t out[256];
            std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
            std::uint8_t unused = 0;
            random_bytes(&unused, 1);
            auto w = ngtcp2_pkt_write_version_negotiation(
                out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
            if (w > 0)
                ::sendto(socket->native_handle(), out, static_cast<std::size_t>(w), MSG_DONTWAIT,
                         from.data(), from.size());
            return nullptr;
        }
        if (rv != 0) {
            VLOG_DEBUG(kTarget, "QUIC packet from {} dropped: {}", SocketAddr(from).to_string(),
                       ngtcp2_strerror(rv));
            return nullptr;
        }
        const auto key = CidKey::of(vc.dcid, vc.dcidlen);
        if (!last.conn || !(last.key == key)) {
            last.conn = find(key);
            last.key = key;
        }
        if (auto& c = last.conn) {
            c->receive(data, n);
            return c.get();
        }
        const bool long_header = (data[0] & 0x80) != 0;
        if (long_header) {
            accept_new(data, n, from, ex);
        } else {
            VLOG_DEBUG(kTarget, "QUIC packet from {} for an unknown connection",
                       SocketAddr(from).to_string());
            send_reset(vc.dcid, vc.dcidlen, n, from);
        }
        return nullptr;
    }

    // A batch per system call; the socket is waited for only once it has been found empty
    // (readiness is reported per arrival).
    // The task holds the state from its start: a task spawned from a thread that is not running
    // the executor only begins once `serve` has returned.
    static Task<void> receive_loop(std::shared_ptr<EndpointState> self) {
        auto ex = co_await asio::this_coro::executor;
        struct CloseAll {
            EndpointState* ep;
            ~CloseAll() { ep->close_all(); }
        } closer{self.get()};
        auto& socket = self->socket;
        auto& io = self->io;
        std::vector<std::shared_ptr<Connection>> touched;
        for (;;) {
            auto [ec] = co_await socket->async_wait(udp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            for (;;) {
                bool drained = false;
                Batched last;
                for (std::size_t taken = 0; taken < kReceiveBudget;) {
                    auto got = io->receive();
                    if (got.empty()) {
                        drained = true;
                        break;
                    }
                    const std::size_t first_touched = touched.size();
                    for (const auto& d : got) {
                        udp::endpoint from;
                        if (d.from_len > from.capacity()) continue;  // no address of ours
                        std::memcpy(from.data(), d.from, d.from_len);
                        from.resize(d.from_len);
                        if (Connection* c = self->on_datagram(d.data, d.size, from, ex, last);
                            c && (touched.empty() || touched.back().get() != c))
                            touched.push_back(last.conn);
                    }
                    for (std::size_t i = first_touched; i < touched.size(); ++i)
                        touched[i]->send_acks();
                    taken += got.size();
                }
                // Each connection that got packets builds its answer once for the whole batch.
                for (auto& c : touched) c->wake();
                touched.clear();
                if (drained) break;
                co_await asio::post(ex, asio::use_awaitable);
            }
        }
    }
};

Result<common::AbortOnDrop> Endpoint::serve(
    udp::socket socket, std::shared_ptr<const TlsConfig> tls,
    std::function<void(std::shared_ptr<Connection>)> on_connection, HandshakeLimits limits) {
    auto ep = std::make_shared<EndpointState>();
    boost::system::error_code ec;
    ep->local = socket.local_endpoint(ec);
    if (ec) return fail(IoError::from_code(ec));
    // Non-blocking, so that the receive loop can take what has queued up without waiting.
    socket.non_blocking(true, ec);
    if (ec) return fail(IoError::from_code(ec));
    ep->socket = std::make_shared<udp::socket>(std::move(socket));
    ep->io = std::make_shared<DatagramSocket>(ep->socket->native_handle());
    ep->tls = std::move(tls);
    ep->on_connection = std::move(on_connection);
    ep->limits = limits;
    random_bytes(ep->token_secret, sizeof ep->token_secret);
    auto ex = ep->socket->get_executor();
    return common::AbortOnDrop(common::spawn_abortable(ex, EndpointState::receive_loop(ep)));
}

}  // namespace vintrel::proxy::quic
