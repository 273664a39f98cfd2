#include "app/inbound/udp_inbound.h"

#include "common/abort_handle.h"
#include "common/log.h"
#include "option/option.h"
#include "proxy/datagram.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace vintrel::app {

namespace {

constexpr const char* kTarget = "vintrel::app::inbound::udp_inbound";

// Datagrams taken one after the other without a wait before the loop's other tasks get a turn.
constexpr int kDrainRun = 32;

}  // namespace

Task<void> run_udp_downlink(PacketReceiver replies, proxy::InboundDatagramSendHalfPtr send,
                            std::string_view log_target) {
    // While nothing waits in the channel, the sessions send their replies through `send`
    // themselves; never once it is gone, however this task ends.
    replies.attach(send.get(), log_target);
    struct Detach {
        PacketReceiver& replies;
        ~Detach() { replies.detach(); }
    };
    const Detach detach{replies};
    while (auto packet = co_await replies.recv()) {
        auto client = socks_addr_must_ip(packet->to_addr);
        if (!client) {  // the NAT manager always addresses replies to the client's IP
            replies.done();
            continue;
        }
        VLOG_TRACE(log_target, "inbound send UDP packet: dst {}, {} bytes", client->to_string(),
                   packet->payload.size());
        auto r = send->try_send_to(packet->payload, packet->from_addr, *client);
        if (!r) r = co_await send->send_to(packet->payload, packet->from_addr, *client);
        if (!*r) {
            VLOG_DEBUG(log_target, "Send datagram failed: {}", r->error().message);
            if (!proxy::is_per_destination_error(r->error())) {
                replies.detach();
                replies.done();
                break;
            }
        }
        replies.done();
    }
    replies.detach();
    if (auto r = co_await send->close(); !r)
        VLOG_DEBUG(log_target, "Failed to close inbound datagram: {}", r.error().message);
}

Task<void> udp_receive_loop(std::optional<Session> session_template, std::string tag,
                            proxy::InboundDatagramPtr datagram,
                            std::shared_ptr<NatManager> nat_manager, std::string_view log_target) {
    auto [recv, send] = datagram->split();
    datagram.reset();
    auto [reply, replies] = packet_channel(option::udp_uplink_channel_size());
    auto ex = common::unstranded(co_await boost::asio::this_coro::executor);
    (void)common::spawn_abortable(
        ex, run_udp_downlink(std::move(replies), std::move(send), log_target));

    Bytes buf(option::datagram_buffer_size() * 1024, 0);
    int drained = 0;
    for (;;) {
        // The datagrams that are there already are taken without a turn of the loop, a bounded
        // run of them at a time; then one is waited for.
        std::optional<std::expected<proxy::InboundDatagramPacket, proxy::DatagramRecvError>> ready;
        if (drained < kDrainRun) ready = recv->try_recv_from(buf);
        if (ready) {
            ++drained;
        } else {
            drained = 0;
            ready = co_await recv->recv_from(buf);
        }
        auto& got = *ready;
        if (!got) {
            if (got.error().kind == proxy::DatagramRecvError::Kind::Fatal) {
                VLOG_DEBUG(log_target, "Fatal error when receiving datagram: {}",
                           got.error().error.message);
                break;
            }
            VLOG_DEBUG(log_target, "Warning when receiving datagram: {}",
                       got.error().error.message);
            continue;
        }
        VLOG_TRACE(log_target, "inbound received UDP packet: src {}, {} bytes",
                   got->source.source_addr.to_string(), got->len);
        nat_manager->send_datagram_now(session_template, got->source, tag, reply,
                                       ConstByteSpan(buf.data(), got->len),
                                       std::move(got->destination), std::move(got->lifetime), ex);
    }
}

Task<void> run_udp_inbound(std::optional<Session> session_template, std::string tag,
                           proxy::InboundDatagramPtr datagram,
                           std::shared_ptr<NatManager> nat_manager) {
    return udp_receive_loop(std::move(session_template), std::move(tag), std::move(datagram),
                            std::move(nat_manager), kTarget);
}

}  // namespace vintrel::app
