#include "app/nat_manager.h"

#include "app/dispatcher.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/race.h"
#include "option/option.h"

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

struct NatSession {
    PacketSender uplink;                  // the only sender of the session's uplink queue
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
    auto end =
        std::make_shared<PacketSender::End>();  // built in place: a temporary End would close it
    end->queue = queue;
    return {PacketSender(std::move(end)), PacketReceiver(std::move(queue))};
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
    for (;;) {
        auto got = co_await recv->recv_from(buf);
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
        UdpPacket packet{Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from,
                         client};
        if (!co_await reply.send(std::move(packet))) {
            VLOG_DEBUG(kTarget, "Failed to send downlink packets on session {} to {}: {}",
                       key.to_string(), format_socks_addr(from), "channel closed");
            break;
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
    auto r = co_await via->send_to(packet.payload, to);
    if (r) co_return true;
    if (via == &send && ip && is_family_error(r.error())) {
        // Sent again at once over a flow of the datagram's own family: nothing is lost.
        VLOG_DEBUG(kTarget, "udp session {}: {} goes by a flow of its own family: {}",
                   u.key.to_string(), format_socks_addr(to), r.error().message);
        u.moved(v6) = true;
        via = co_await u.flow_to(to, Uplink::family_flow_name(v6));
        if (!via) co_return true;
        r = co_await via->send_to(packet.payload, to);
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
    while (auto packet = co_await uplink.recv()) {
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
                           std::shared_ptr<Activity> activity, PacketSender reply,
                           PacketReceiver uplink, common::OneShot<bool>::Receiver abort) {
    Uplink u{state, key, id, activity, session, reply};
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
    state->sessions.insert_or_assign(
        key, NatSession{std::move(uplink_tx), std::move(abort_tx), activity, id});
    return NewSession{id, activity,
                      run_nat_session(state, std::move(session), key, id, activity, reply,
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
    auto sent = it->second.uplink.try_send(std::move(packet));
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
