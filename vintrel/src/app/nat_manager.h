// The NAT manager: one outbound datagram session per client source (DatagramSource), dispatched
// once through the Dispatcher. Client datagrams are queued to it without ever waiting (a full
// queue drops the datagram), replies go back through the reply channel of the receive loop that
// created the session, and sessions idle for UDP_SESSION_TIMEOUT seconds are removed.
#pragma once

#include "common/abort_handle.h"
#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/proxy_stream.h"
#include "proxy/mod.h"
#include "session.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vintrel::app {

class Dispatcher;

// One datagram between a receive loop and the NAT manager. Uplink: from the client's address to
// the destination the inbound decoded; downlink: from the remote sender to the client's address.
struct UdpPacket {
    Bytes payload;
    SocksAddr from_addr;
    SocksAddr to_addr;
};

class PacketReceiver;

// The way round a loop's reply channel: while nothing is queued on the channel or being sent from
// it, a reply goes through the inbound's send half at once, with no turn of the loop's downlink
// task; else it queues behind the others, so a session's replies keep their order.
struct ReplyRoute {
    std::mutex mutex;
    // Guarded by `mutex`: the send half while the downlink runs; the replies queued or in flight.
    proxy::InboundDatagramSendHalf* send = nullptr;
    std::size_t pending = 0;
    std::string_view log_target;
};

// The sending end of a bounded channel of UdpPacket. Copies share the channel; when the last copy
// goes the channel closes, and its receiver drains what is queued and then sees the end.
class PacketSender {
public:
    using TrySendResult = common::BoundedQueue<UdpPacket>::TrySendResult;

    PacketSender() = default;
    TrySendResult try_send(UdpPacket p) const;
    // Waits for room; false once the channel is closed.
    Task<bool> send(UdpPacket p) const;
    // A reply sent through the loop's send half without waiting, when the channel lets it by:
    // true when it is done with, sent or dropped as one its client cannot take (unreachable,
    // refused, too big, not permitted). False: nothing was done, and `send` is the way.
    bool send_now(ConstByteSpan payload, const SocksAddr& from, const SocketAddr& client) const;
    explicit operator bool() const { return end_ != nullptr; }

private:
    friend std::pair<PacketSender, PacketReceiver> packet_channel(std::size_t capacity);
    struct End {
        End() = default;
        End(const End&) = delete;
        End& operator=(const End&) = delete;
        ~End() {
            if (queue) queue->close();
        }
        std::shared_ptr<common::BoundedQueue<UdpPacket>> queue;
        std::shared_ptr<ReplyRoute> route;
    };
    explicit PacketSender(std::shared_ptr<End> e) : end_(std::move(e)) {}
    std::shared_ptr<End> end_;
};

// The receiving end; when it goes, the channel closes and every sender fails from then on.
class PacketReceiver {
public:
    PacketReceiver(PacketReceiver&&) noexcept = default;
    PacketReceiver& operator=(PacketReceiver&& o) noexcept {
        if (this != &o) {
            close();
            queue_ = std::move(o.queue_);
            route_ = std::move(o.route_);
        }
        return *this;
    }
    PacketReceiver(const PacketReceiver&) = delete;
    PacketReceiver& operator=(const PacketReceiver&) = delete;
    ~PacketReceiver() { close(); }

    // The next packet; nothing once every sender is gone and the channel is empty.
    Task<std::optional<UdpPacket>> recv() { return queue_->recv(); }

    // Lets senders' replies go through `send` at once while nothing is queued (see ReplyRoute),
    // until `detach`; `done` after each packet received here has been sent or dropped.
    void attach(proxy::InboundDatagramSendHalf* send, std::string_view log_target);
    void done();
    void detach();

private:
    friend std::pair<PacketSender, PacketReceiver> packet_channel(std::size_t capacity);
    PacketReceiver(std::shared_ptr<common::BoundedQueue<UdpPacket>> q,
                   std::shared_ptr<ReplyRoute> route)
        : queue_(std::move(q)), route_(std::move(route)) {}
    void close() {
        detach();
        if (queue_) queue_->close();
    }
    std::shared_ptr<common::BoundedQueue<UdpPacket>> queue_;
    std::shared_ptr<ReplyRoute> route_;
};

// A capacity of 0 is taken as 1.
std::pair<PacketSender, PacketReceiver> packet_channel(std::size_t capacity);

// Routes a session and opens its outbound datagram (the Dispatcher's datagram path in the engine).
using DatagramDispatch = std::function<Task<Result<proxy::OutboundDatagramPtr>>(Session)>;

struct NatOptions {
    std::size_t uplink_channel_size = 256;
    std::chrono::steady_clock::duration session_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration check_interval = std::chrono::seconds(10);
    std::size_t buffer_size = 2048;  // bytes of each session's receive buffer

    // UDP_UPLINK_CHANNEL_SIZE, UDP_SESSION_TIMEOUT, UDP_SESSION_TIMEOUT_CHECK_INTERVAL and
    // DATAGRAM_BUFFER_SIZE (KiB).
    static NatOptions from_options();
};

class NatManager {
public:
    explicit NatManager(DatagramDispatch dispatch, NatOptions options = NatOptions::from_options());
    ~NatManager();
    NatManager(const NatManager&) = delete;
    NatManager& operator=(const NatManager&) = delete;

    // The per-datagram entry of the receive loops. Queues `packet` to the session of `key`,
    // creating (and dispatching) it first when there is none: from `session_template` when given,
    // else a udp session from the key's address to the packet's destination; an empty inbound tag
    // becomes `tag`. Replies of a new session go to `reply`; a new session ends at the latest
    // with `lifetime`, when given. Never waits: the session map's lock is a plain one, held for
    // the look-up only.
    Task<void> send_packet(const std::optional<Session>& session_template,
                           const proxy::DatagramSource& key, const std::string& tag,
                           const PacketSender& reply, UdpPacket packet,
                           std::shared_ptr<proxy::DatagramLifetime> lifetime = nullptr);
    // The same without a coroutine frame; new sessions' tasks start on `ex`.
    void send_packet_now(const std::optional<Session>& session_template,
                         const proxy::DatagramSource& key, const std::string& tag,
                         const PacketSender& reply, UdpPacket packet,
                         std::shared_ptr<proxy::DatagramLifetime> lifetime,
                         const boost::asio::any_io_executor& ex);

    // The same for a datagram still in the receive loop's buffer: with nothing queued before it,
    // it goes to its session's outbound at once, copied into a UdpPacket only when it must wait.
    void send_datagram_now(const std::optional<Session>& session_template,
                           const proxy::DatagramSource& key, const std::string& tag,
                           const PacketSender& reply, ConstByteSpan payload, SocksAddr to,
                           std::shared_ptr<proxy::DatagramLifetime> lifetime,
                           const boost::asio::any_io_executor& ex);

    // Sessions now in the map.
    Task<std::size_t> session_count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The engine's manager, dispatching through `dispatcher`.
std::shared_ptr<NatManager> new_nat_manager(std::shared_ptr<Dispatcher> dispatcher);

}  // namespace vintrel::app
