#include "app/nat_manager.h"

#include "app/dispatcher.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/race.h"
#include "option/option.h"
#include "proxy/datagram.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace vintrel::app {

namespace {

constexpr const char* kTarget = "vintrel::app::nat_manager";

using Clock = std::chrono::steady_clock;
using proxy::DatagramSource;

// The instant of a session's last activity, kept apart from the map so that its downlink sets it
// with no lock at all.
struct Activity {
    explicit Activity(Clock::time_point t) : at(t.time_since_epoch().count()) {}
    void set(Clock::time_point t) {
        at.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::time_point get() const {
        return Clock::time_point(Clock::duration(at.load(std::memory_order_relaxed)));
    }
    std::atomic<Clock::rep> at;
};

// The way round a session's uplink queue, as ReplyRoute is for replies: while nothing is queued
// or being sent, a datagram for the first flow goes out at once from the receive loop.
struct UplinkRoute {
    std::mutex mutex;
    // Guarded by `mutex`: the first flow's send half while the uplink task runs (none for a fixed
    // destination); the datagrams queued or in flight; the families that go by flows of their own.
    proxy::OutboundDatagramSendHalf* send = nullptr;
    std::size_t pending = 0;
    bool moved_v4 = false;
    bool moved_v6 = false;

    // True when `payload` was sent. A failure is left to the queue: the uplink task sends the
    // datagram again and applies the session's rules to what it meets.
    bool send_now(ConstByteSpan payload, const SocksAddr& to) {
        std::lock_guard lk(mutex);
        if (!send || pending != 0) return false;
        if (to.is_ip() && (to.ip().ip.is_v4() ? moved_v4 : moved_v6)) return false;
        auto r = send->try_send_to(payload, to);
        return r && *r;
    }
    void add() {
        std::lock_guard lk(mutex);
        ++pending;
    }
    void done() {
        std::lock_guard lk(mutex);
        if (pending > 0) --pending;
    }
    void serve(proxy::OutboundDatagramSendHalf* half) {
        std::lock_guard lk(mutex);
        send = half;
    }
    void move_family(bool v6) {
        std::lock_guard lk(mutex);
        (v6 ? moved_v6 : moved_v4) = true;
    }
};

struct NatSession {
    PacketSender uplink;                  // the only sender of the session's uplink queue
    std::shared_ptr<UplinkRoute> route;   // shared with the uplink task
    common::OneShot<bool>::Sender abort;  // stops the downlink task when used or dropped
    std::shared_ptr<Activity> activity;   // also what a lifetime's entry for the session watches
    std::uint64_t id;                     // tells this session from a later one under the same key
};

}  // namespace

struct NatManager::State {
    State(DatagramDispatch d, NatOptions o) : dispatch(std::move(d)), options(o) {}

    const DatagramDispatch dispatch;
    const NatOptions options;

    // A plain lock, held for a look-up or an insertion and never across a wait: the receive
    // loops of every event loop and every session's end pass through it, and none of them
    // should queue behind another's turn on its loop.
    std::mutex mutex;
    // Everything below is guarded by `mutex`.
    std::unordered_map<DatagramSource, NatSession> sessions;
    std::uint64_t next_id = 1;
    bool expiry_started = false;
    common::AbortOnDrop expiry;

    // Takes out the entry of `key` only when it is still the session `id`; the caller lets it go
    // once the lock is released (dropping it wakes the session's tasks).
    std::optional<NatSession> take_if_current(const DatagramSource& key, std::uint64_t id) {
        std::lock_guard lk(mutex);
        auto it = sessions.find(key);
        if (it == sessions.end() || it->second.id != id) return std::nullopt;
        auto node = sessions.extract(it);
        return std::move(node.mapped());
    }
};

std::pair<PacketSender, PacketReceiver> packet_channel(std::size_t capacity) {
    auto queue = std::make_shared<common::BoundedQueue<UdpPacket>>(capacity);
    auto route = std::make_shared<ReplyRoute>();
    auto end =
        std::make_shared<PacketSender::End>();  // built in place: a temporary End would close it
    end->queue = queue;
    end->route = route;
    return {PacketSender(std::move(end)), PacketReceiver(std::move(queue), std::move(route))};
}

// Every packet that enters the channel is counted until the receiver is done with it, so that
// no reply overtakes one still queued.
PacketSender::TrySendResult PacketSender::try_send(UdpPacket p) const {
    {
        std::lock_guard lk(end_->route->mutex);
        ++end_->route->pending;
    }
    auto r = end_->queue->try_send(std::move(p));
    if (!r) {
        std::lock_guard lk(end_->route->mutex);
        --end_->route->pending;
    }
    return r;
}

Task<bool> PacketSender::send(UdpPacket p) const {
    // Counted from now on; uncounted again unless the packet entered, however the wait ends.
    struct Count {
        explicit Count(ReplyRoute& r) : route(r) {
            std::lock_guard lk(route.mutex);
            ++route.pending;
        }
        Count(const Count&) = delete;
        Count& operator=(const Count&) = delete;
        ~Count() {
            if (entered) return;
            std::lock_guard lk(route.mutex);
            --route.pending;
        }
        ReplyRoute& route;
        bool entered = false;
    };
    // The End is kept, whatever becomes of the other senders while this one waits.
    auto end = end_;
    Count count(*end->route);
    count.entered = co_await end->queue->send(std::move(p));
    co_return count.entered;
}

bool PacketSender::send_now(ConstByteSpan payload, const SocksAddr& from,
                            const SocketAddr& client) const {
    auto& route = *end_->route;
    std::lock_guard lk(route.mutex);
    if (!route.send || route.pending != 0) return false;
    auto r = route.send->try_send_to(payload, from, client);
    if (!r) return false;
    VLOG_TRACE(route.log_target, "inbound send UDP packet: dst {}, {} bytes", client.to_string(),
               payload.size());
    if (*r) return true;
    // Any other failure goes by the channel: the downlink meets it there and ends.
    if (!proxy::is_per_destination_error(r->error())) return false;
    VLOG_DEBUG(route.log_target, "Send datagram failed: {}", r->error().message);
    return true;
}

void PacketReceiver::attach(proxy::InboundDatagramSendHalf* send, std::string_view log_target) {
    std::lock_guard lk(route_->mutex);
    route_->send = send;
    route_->log_target = log_target;
}

void PacketReceiver::done() {
    std::lock_guard lk(route_->mutex);
    if (route_->pending > 0) --route_->pending;
}

void PacketReceiver::detach() {
    if (!route_) return;
    std::lock_guard lk(route_->mutex);
    route_->send = nullptr;
}

NatOptions NatOptions::from_options() {
    NatOptions o;
    o.uplink_channel_size = option::udp_uplink_channel_size();
    o.session_timeout = std::chrono::seconds(option::udp_session_timeout());
    o.check_interval = std::chrono::seconds(option::udp_session_timeout_check_interval());
    o.buffer_size = option::datagram_buffer_size() * 1024;
    return o;
}

namespace {

using StatePtr = std::shared_ptr<NatManager::State>;

// True once the task has been aborted: its operations then fail, and that is no failure to report.
Task<bool> aborted() {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

// One expiry pass per interval, for as long as the manager's state exists.
Task<void> check_nat_timeouts(std::weak_ptr<NatManager::State> weak) {
    for (;;) {
        auto state = weak.lock();
        if (!state) co_return;
        const auto interval = state->options.check_interval;
        {
            std::vector<std::pair<DatagramSource, NatSession>> ended;
            std::size_t total = 0;
            std::size_t remaining = 0;
            {
                std::lock_guard lk(state->mutex);
                const auto now = Clock::now();
                total = state->sessions.size();
                for (auto it = state->sessions.begin(); it != state->sessions.end();) {
                    const auto last = it->second.activity->get();
                    const auto since = last > now ? Clock::duration::zero() : now - last;
                    if (since >= state->options.session_timeout) {
                        auto node = state->sessions.extract(it++);
                        ended.emplace_back(std::move(node.key()), std::move(node.mapped()));
                    } else {
                        ++it;
                    }
                }
                remaining = state->sessions.size();
            }
            for (auto& [key, session] : ended) {
                if (!session.abort.send(true))
                    VLOG_DEBUG(kTarget, "failed to send abort signal on session {}: {}",
                               key.to_string(), true);
                VLOG_DEBUG(kTarget, "udp session {} ended", key.to_string());
            }
            if (total > remaining)
                VLOG_TRACE(kTarget, "removed {} nat sessions, remaining {} sessions",
                           total - remaining, remaining);
        }
        state.reset();
        co_await common::sleep_for(interval);
    }
}

// A source that answers 0 bytes again and again without waiting (a layer whose stream has ended
// and keeps saying so) would have the downlink spin and keep its session alive for ever; a run of
// real empty datagrams is never this long this fast.
constexpr int kEmptyRunLimit = 64;
constexpr auto kEmptyRunWindow = std::chrono::seconds(1);

// Datagrams taken one after the other without a wait before the loop's other tasks get a turn.
constexpr int kDrainRun = 32;

// `owns_session`: the session's first flow, whose end ends the session; a further flow (one per
// destination of a fixed-destination outbound) ends alone.
Task<void> nat_downlink_task(StatePtr state, DatagramSource key, std::uint64_t id,
                             std::shared_ptr<Activity> activity,
                             proxy::OutboundDatagramRecvHalfPtr recv, PacketSender reply,
                             bool owns_session = true) {
    Bytes buf(state->options.buffer_size, 0);
    const SocksAddr client(key.source_addr);
    int empty_run = 0;
    Clock::time_point empty_run_start;
    int drained = 0;
    for (;;) {
        // The replies that are there already are taken without a turn of the loop, a bounded
        // run of them at a time; then one is waited for.
        std::optional<Result<std::pair<std::size_t, SocksAddr>>> ready;
        if (drained < kDrainRun) ready = recv->try_recv_from(buf);
        if (ready) {
            ++drained;
        } else {
            drained = 0;
            ready = co_await recv->recv_from(buf);
        }
        auto& got = *ready;
        if (!got) {
            if (co_await aborted()) co_return;
            VLOG_DEBUG(kTarget, "Failed to receive downlink packets on session {}: {}",
                       key.to_string(), got.error().message);
            break;
        }
        auto& [n, from] = *got;
        if (n > 0) {
            empty_run = 0;
        } else {
            const auto now = Clock::now();
            if (empty_run == 0 || now - empty_run_start >= kEmptyRunWindow) {
                empty_run = 0;
                empty_run_start = now;
            }
            if (++empty_run > kEmptyRunLimit) {
                VLOG_DEBUG(kTarget, "Failed to receive downlink packets on session {}: {}",
                           key.to_string(), "empty datagrams without end");
                break;
            }
        }
        VLOG_TRACE(kTarget, "outbound received UDP packet: src {}, {} bytes",
                   format_socks_addr(from), n);
        const bool from_dns = from.port() == 53;
        if (!reply.send_now(ConstByteSpan(buf.data(), n), from, key.source_addr)) {
            // A named packet: GCC 12 mishandles a temporary built inside a co_await condition.
            UdpPacket packet{Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from,
                             client};
            const bool sent = co_await reply.send(std::move(packet));
            if (!sent) {
                VLOG_DEBUG(kTarget, "Failed to send downlink packets on session {} to {}: {}",
                           key.to_string(), format_socks_addr(from), "channel closed");
                break;
            }
        }
        const auto now = Clock::now();
        if (!from_dns) {
            activity->set(now);
        } else if (now.time_since_epoch() >= state->options.session_timeout) {
            // A DNS answer ends its exchange: the next pass removes the session unless the client
            // sends again first.
            activity->set(now - state->options.session_timeout);
        }
    }
    if (!owns_session) co_return;
    state->take_if_current(key, id);
}

// Flows of one session besides its first, one per further destination, when the first flow's
// outbound carries a single destination (VMess): a datagram for another destination sent over it
// would reach the first one, and its reply would be reported from there.
constexpr std::size_t kMaxFlowsPerSession = 64;

struct ExtraFlow {
    proxy::OutboundDatagramSendHalfPtr send;
    common::AbortOnDrop downlink;
};

// A socket opened for one address family refuses the other; the outbound then gets a further
// flow, dispatched for a destination of that family, which takes that family's datagrams.
bool is_family_error(const IoError& e) {
    return e.os.category() == std::system_category() && e.os.value() == EAFNOSUPPORT;
}

struct Uplink {
    StatePtr state;
    DatagramSource key;
    std::uint64_t id;
    std::shared_ptr<Activity> activity;
    std::shared_ptr<UplinkRoute> route;
    Session session;  // as dispatched first; further flows differ in their destination only
    PacketSender reply;
    std::map<std::string, ExtraFlow> extra;  // by the destination's text, or a family's name
    bool warned = false;
    bool moved_v4 = false;  // this family's datagrams go by its further flow
    bool moved_v6 = false;

    static const char* family_flow_name(bool v6) { return v6 ? "family ipv6" : "family ipv4"; }
    bool& moved(bool v6) { return v6 ? moved_v6 : moved_v4; }

    // The send half for `to`, opening a flow to it first; null when it cannot be had. `name`: the
    // flow's entry, the destination's text by default.
    Task<proxy::OutboundDatagramSendHalf*> flow_to(const SocksAddr& to, std::string name = {}) {
        if (name.empty()) name = format_socks_addr(to);
        if (auto it = extra.find(name); it != extra.end()) {
            if (!it->second.downlink.is_finished()) co_return it->second.send.get();
            // Its replies have ended (the connection broke): a fresh flow takes its place.
            if (auto c = co_await it->second.send->close(); !c)
                VLOG_DEBUG(kTarget, "Failed to close outbound datagram {}: {}", key.to_string(),
                           c.error().message);
            extra.erase(it);
        }
        if (extra.size() >= kMaxFlowsPerSession) {
            VLOG_DEBUG(kTarget, "udp session {}: no flow to {}: {} destinations already",
                       key.to_string(), name, extra.size() + 1);
            co_return nullptr;
        }
        Session s = session;
        s.destination = to;
        auto datagram = co_await state->dispatch(std::move(s));
        if (!datagram) {
            VLOG_DEBUG(kTarget, "dispatch {} to {} failed: {}", key.to_string(), name,
                       datagram.error().message);
            co_return nullptr;
        }
        auto [recv, send] = (*datagram)->split();
        datagram->reset();
        auto ex = co_await boost::asio::this_coro::executor;
        auto downlink = common::AbortOnDrop(common::spawn_abortable(
            ex, nat_downlink_task(state, key, id, activity, std::move(recv), reply, false)));
        auto& flow = extra[name];
        flow = ExtraFlow{std::move(send), std::move(downlink)};
        co_return flow.send.get();
    }

    // The first failure of a session is worth a warning: the client sees only a lost datagram.
    void report(const SocksAddr& to, const IoError& e) {
        if (!warned) {
            warned = true;
            VLOG_WARN(kTarget, "udp session {}: a datagram to {} could not be sent: {}",
                      key.to_string(), format_socks_addr(to), e.message);
        }
        VLOG_DEBUG(kTarget, "Failed to send uplink packets on session {} to {}: {}",
                   key.to_string(), format_socks_addr(to), e.message);
    }
};

// A send that needs no wait is made at once, without a turn of the loop.
Task<Result<std::size_t>> send_on(proxy::OutboundDatagramSendHalf& half, ConstByteSpan payload,
                                  const SocksAddr& to) {
    if (auto r = half.try_send_to(payload, to)) co_return std::move(*r);
    co_return co_await half.send_to(payload, to);
}

// Sends `packet` over the first flow, or over the further flow of its address family once that
// family has been refused there. False when the session cannot go on.
Task<bool> send_by_family(Uplink& u, proxy::OutboundDatagramSendHalf& send,
                          const UdpPacket& packet) {
    const auto& to = packet.to_addr;
    const bool ip = to.is_ip();
    const bool v6 = ip && !to.ip().ip.is_v4();
    proxy::OutboundDatagramSendHalf* via = &send;
    if (ip && u.moved(v6)) {
        auto it = u.extra.find(Uplink::family_flow_name(v6));
        via = it != u.extra.end() && !it->second.downlink.is_finished()
                  ? it->second.send.get()
                  : co_await u.flow_to(to, Uplink::family_flow_name(v6));
        if (!via) co_return true;  // logged; the next datagram tries again
    }
    auto r = co_await send_on(*via, packet.payload, to);
    if (r) co_return true;
    if (via == &send && ip && is_family_error(r.error())) {
        // Sent again at once over a flow of the datagram's own family: nothing is lost.
        VLOG_DEBUG(kTarget, "udp session {}: {} goes by a flow of its own family: {}",
                   u.key.to_string(), format_socks_addr(to), r.error().message);
        u.moved(v6) = true;
        u.route->move_family(v6);
        via = co_await u.flow_to(to, Uplink::family_flow_name(v6));
        if (!via) co_return true;
        r = co_await send_on(*via, packet.payload, to);
        if (r) co_return true;
    }
    u.report(to, r.error());
    if (via == &send) co_return false;
    // That flow is broken; the next datagram of its family opens another.
    if (auto c = co_await via->close(); !c)
        VLOG_DEBUG(kTarget, "Failed to close outbound datagram {}: {}", u.key.to_string(),
                   c.error().message);
    u.extra.erase(Uplink::family_flow_name(v6));
    co_return true;
}

Task<void> nat_uplink_task(Uplink u, PacketReceiver uplink,
                           proxy::OutboundDatagramSendHalfPtr send) {
    const auto fixed = send->fixed_destination();
    // A fixed destination's other datagrams need flows of their own: they all go by the queue.
    if (!fixed) u.route->serve(send.get());
    // However the task ends, no datagram is sent through the half once it is gone.
    struct Serving {
        UplinkRoute& route;
        ~Serving() { route.serve(nullptr); }
    };
    const Serving serving{*u.route};
    struct Done {
        UplinkRoute& route;
        ~Done() { route.done(); }
    };
    while (auto packet = co_await uplink.recv()) {
        const Done done{*u.route};
        VLOG_TRACE(kTarget, "outbound send UDP packet: dst {}, {} bytes",
                   format_socks_addr(packet->to_addr), packet->payload.size());
        if (fixed && packet->to_addr != *fixed) {
            auto* other = co_await u.flow_to(packet->to_addr);
            if (!other) continue;
            if (auto r = co_await other->send_to(packet->payload, packet->to_addr); !r) {
                u.report(packet->to_addr, r.error());
                // That flow is broken; the next datagram to its destination opens another.
                if (auto c = co_await other->close(); !c)
                    VLOG_DEBUG(kTarget, "Failed to close outbound datagram {}: {}",
                               u.key.to_string(), c.error().message);
                u.extra.erase(format_socks_addr(packet->to_addr));
            }
            continue;
        }
        if (!co_await send_by_family(u, *send, *packet)) break;
    }
    u.route->serve(nullptr);
    for (auto& [name, flow] : u.extra)
        if (auto r = co_await flow.send->close(); !r)
            VLOG_DEBUG(kTarget, "Failed to close outbound datagram {}: {}", u.key.to_string(),
                       r.error().message);
    if (auto r = co_await send->close(); !r)
        VLOG_DEBUG(kTarget, "Failed to close outbound datagram {}: {}", u.key.to_string(),
                   r.error().message);
}

Task<void> nat_abort_watch(common::OneShot<bool>::Receiver abort, common::AbortHandle downlink) {
    co_await abort.recv();  // a value, or the sender dropped with its entry
    downlink.abort();
}

Task<void> run_nat_session(StatePtr state, Session session, DatagramSource key, std::uint64_t id,
                           std::shared_ptr<Activity> activity, std::shared_ptr<UplinkRoute> route,
                           PacketSender reply, PacketReceiver uplink,
                           common::OneShot<bool>::Receiver abort) {
    Uplink u{state, key, id, activity, std::move(route), session, reply};
    auto datagram = co_await state->dispatch(std::move(session));
    if (!datagram) {
        VLOG_DEBUG(kTarget, "dispatch {} failed: {}", key.to_string(), datagram.error().message);
        state->take_if_current(key, id);
        co_return;
    }
    auto [recv, send] = (*datagram)->split();
    datagram->reset();
    auto ex = co_await boost::asio::this_coro::executor;
    auto downlink = common::spawn_abortable(
        ex,
        nat_downlink_task(state, key, id, std::move(activity), std::move(recv), std::move(reply)));
    common::spawn_abortable(ex, nat_abort_watch(std::move(abort), std::move(downlink)));
    common::spawn_abortable(ex, nat_uplink_task(std::move(u), std::move(uplink), std::move(send)));
}

// A session entered in the map, whose tasks are started once the lock is released: a task may
// run at once on the spawning thread, up to its first wait, and take the lock itself.
struct NewSession {
    std::uint64_t id;
    std::shared_ptr<Activity> activity;  // what the session's lifetime entry watches
    Task<void> run;
    bool starts_expiry;
};

// With the map lock held.
NewSession add_nat_session(const StatePtr& state, Session session, const DatagramSource& key,
                           const PacketSender& reply) {
    const bool starts_expiry = !state->expiry_started;
    state->expiry_started = true;
    auto [uplink_tx, uplink_rx] = packet_channel(state->options.uplink_channel_size);
    auto [abort_tx, abort_rx] = common::OneShot<bool>::make();
    const std::uint64_t id = state->next_id++;
    auto activity = std::make_shared<Activity>(Clock::now());
    auto route = std::make_shared<UplinkRoute>();
    state->sessions.insert_or_assign(
        key, NatSession{std::move(uplink_tx), route, std::move(abort_tx), activity, id});
    return NewSession{
        id, activity,
        run_nat_session(state, std::move(session), key, id, activity, std::move(route), reply,
                        std::move(uplink_rx), std::move(abort_rx)),
        starts_expiry};
}

// Without the map lock.
void start_nat_session(const StatePtr& state, const boost::asio::any_io_executor& ex,
                       NewSession& added) {
    if (added.starts_expiry) {
        auto expiry = common::AbortOnDrop(common::spawn_abortable(ex, check_nat_timeouts(state)));
        std::lock_guard lk(state->mutex);
        state->expiry = std::move(expiry);
    }
    common::spawn_abortable(ex, std::move(added.run));
}

// With the map lock held. An entry whose uplink has ended for good is taken out into `ended`, for
// the caller to drop once the lock is released.
void nat_send_uplink(NatManager::State& state, const DatagramSource& key, UdpPacket packet,
                     std::optional<NatSession>& ended) {
    auto it = state.sessions.find(key);
    if (it == state.sessions.end()) {
        VLOG_ERROR(kTarget, "no nat association found");
        return;
    }
    it->second.route->add();
    auto sent = it->second.uplink.try_send(std::move(packet));
    if (!sent) it->second.route->done();
    if (!sent && sent.error().first == common::SendError::Closed) {
        VLOG_TRACE(kTarget, "send uplink packet failed {}", "channel closed");
        // The session's uplink has ended for good: make way for a fresh session at the next datagram
        // (dropping the entry stops its downlink too).
        ended = std::move(state.sessions.extract(it).mapped());
        return;
    }
    if (!sent) VLOG_TRACE(kTarget, "send uplink packet failed {}", "no available capacity");
    it->second.activity->set(Clock::now());
}

// The session ends with the lifetime its first datagram came with, at once.
void end_with(const StatePtr& state, proxy::DatagramLifetime& lifetime, const DatagramSource& key,
              std::uint64_t id, const std::shared_ptr<Activity>& activity) {
    lifetime.on_end(activity, [weak = std::weak_ptr(state), key, id] {
        auto state = weak.lock();
        if (!state) return;
        auto ended = state->take_if_current(key, id);
        if (!ended) return;
        ended->abort.send(true);
        VLOG_DEBUG(kTarget, "udp session {} ended with the connection it belongs to",
                   key.to_string());
    });
}

}  // namespace

NatManager::NatManager(DatagramDispatch dispatch, NatOptions options)
    : state_(std::make_shared<State>(std::move(dispatch), options)) {}

NatManager::~NatManager() = default;

Task<void> NatManager::send_packet(const std::optional<Session>& session_template,
                                   const DatagramSource& key, const std::string& tag,
                                   const PacketSender& reply, UdpPacket packet,
                                   std::shared_ptr<proxy::DatagramLifetime> lifetime) {
    send_packet_now(session_template, key, tag, reply, std::move(packet), std::move(lifetime),
                    co_await boost::asio::this_coro::executor);
}

void NatManager::send_packet_now(const std::optional<Session>& session_template,
                                 const DatagramSource& key, const std::string& tag,
                                 const PacketSender& reply, UdpPacket packet,
                                 std::shared_ptr<proxy::DatagramLifetime> lifetime,
                                 const boost::asio::any_io_executor& ex) {
    std::optional<NatSession> ended;  // dropped after the lock, as it wakes the session's tasks
    std::unique_lock lk(state_->mutex);
    if (state_->sessions.contains(key)) {
        nat_send_uplink(*state_, key, std::move(packet), ended);
        return;
    }
    Session session;
    if (session_template) {
        session = *session_template;
    } else {
        session = new_default_session();
        session.network = Network::Udp;
        session.source = key.source_addr;
        session.destination = packet.to_addr;
        session.inbound_tag = tag;
    }
    if (session.inbound_tag.empty()) session.inbound_tag = tag;
    auto added = add_nat_session(state_, std::move(session), key, reply);
    VLOG_DEBUG(kTarget, "added udp session {} -> {} ({})", key.to_string(),
               format_socks_addr(packet.to_addr), state_->sessions.size());
    nat_send_uplink(*state_, key, std::move(packet), ended);
    lk.unlock();
    start_nat_session(state_, ex, added);
    // Outside the lock too: a lifetime that has ended already ends the session here and now.
    if (lifetime) end_with(state_, *lifetime, key, added.id, added.activity);
}

void NatManager::send_datagram_now(const std::optional<Session>& session_template,
                                   const DatagramSource& key, const std::string& tag,
                                   const PacketSender& reply, ConstByteSpan payload, SocksAddr to,
                                   std::shared_ptr<proxy::DatagramLifetime> lifetime,
                                   const boost::asio::any_io_executor& ex) {
    std::shared_ptr<UplinkRoute> route;
    PacketSender uplink;
    std::uint64_t id = 0;
    {
        std::lock_guard lk(state_->mutex);
        if (auto it = state_->sessions.find(key); it != state_->sessions.end()) {
            it->second.activity->set(Clock::now());
            route = it->second.route;
            uplink = it->second.uplink;
            id = it->second.id;
        }
    }
    if (!route) {
        send_packet_now(session_template, key, tag, reply,
                        UdpPacket{Bytes(payload.begin(), payload.end()), SocksAddr(key.source_addr),
                                  std::move(to)},
                        std::move(lifetime), ex);
        return;
    }
    if (route->send_now(payload, to)) {
        VLOG_TRACE(kTarget, "outbound send UDP packet: dst {}, {} bytes", format_socks_addr(to),
                   payload.size());
        return;
    }
    // Behind what is queued, by the rules of nat_send_uplink.
    route->add();
    auto sent = uplink.try_send(UdpPacket{Bytes(payload.begin(), payload.end()),
                                          SocksAddr(key.source_addr), std::move(to)});
    if (sent) return;
    route->done();
    if (sent.error().first == common::SendError::Closed) {
        VLOG_TRACE(kTarget, "send uplink packet failed {}", "channel closed");
        uplink = PacketSender();
        state_->take_if_current(key, id);  // dropped here, outside the lock
        return;
    }
    VLOG_TRACE(kTarget, "send uplink packet failed {}", "no available capacity");
}

Task<std::size_t> NatManager::session_count() const {
    std::lock_guard lk(state_->mutex);
    co_return state_->sessions.size();
}

std::shared_ptr<NatManager> new_nat_manager(std::shared_ptr<Dispatcher> dispatcher) {
    return std::make_shared<NatManager>([dispatcher = std::move(dispatcher)](Session s) {
        return dispatcher->dispatch_datagram(std::move(s));
    });
}

}  // namespace vintrel::app
