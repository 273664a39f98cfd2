#include "app/inbound/udp_inbound.h"

#include "common/abort_handle.h"
#include "common/log.h"
#include "option/option.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>

namespace vintrel::app {

namespace {

constexpr const char* kTarget = "vintrel::app::inbound::udp_inbound";

// Failures that concern one client's address only, so the next reply may well go through.
bool is_per_destination_error(const IoError& e) {
    switch (e.kind) {
        case ErrorKind::ConnectionRefused:
        case ErrorKind::PermissionDenied: return true;
        default: break;
    }
    if (e.os.category() != std::system_category()) return false;
    switch (e.os.value()) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EMSGSIZE: return true;
        default: return false;
    }
}

}  // namespace

Task<void> run_udp_downlink(PacketReceiver replies, proxy::InboundDatagramSendHalfPtr send,
                            std::string_view log_target) {
    while (auto packet = co_await replies.recv()) {
        auto client = socks_addr_must_ip(packet->to_addr);
        if (!client) continue;  // the NAT manager always addresses replies to the client's IP
        VLOG_TRACE(log_target, "inbound send UDP packet: dst {}, {} bytes", client->to_string(),
                   packet->payload.size());
        if (auto r = co_await send->send_to(packet->payload, packet->from_addr, *client); !r) {
            VLOG_DEBUG(log_target, "Send datagram failed: {}", r.error().message);
            if (!is_per_destination_error(r.error())) break;
        }
    }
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
    for (;;) {
        auto got = co_await recv->recv_from(buf);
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
        UdpPacket packet{Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->len)),
                         SocksAddr(got->source.source_addr), std::move(got->destination)};
        nat_manager->send_packet_now(session_template, got->source, tag, reply, std::move(packet),
                                     std::move(got->lifetime), ex);
    }
}

Task<void> run_udp_inbound(std::optional<Session> session_template, std::string tag,
                           proxy::InboundDatagramPtr datagram,
                           std::shared_ptr<NatManager> nat_manager) {
    return udp_receive_loop(std::move(session_template), std::move(tag), std::move(datagram),
                            std::move(nat_manager), kTarget);
}

}  // namespace vintrel::app
