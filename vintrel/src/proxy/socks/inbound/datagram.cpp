/*
 * Wraps the listener's UDP transport so that its users see bare payloads with a target address,
 * while clients see SOCKS5 frames. The handler wraps the datagram and split() wraps each half;
 * only the receive half gets the association table. Both receive methods pass what the inner half
 * yields through accept(), which checks the source, strips the header in place and attaches the
 * association's lifetime. The send half builds the framed reply in a buffer of its own.
 */
#include "proxy/socks/inbound/datagram.h"

#include "common/log.h"
#include "proxy/socks/udp_frame.h"

#include <cstring>

namespace vintrel::proxy::socks::inbound {

namespace {
constexpr const char* kTarget = "vintrel::proxy::socks::inbound::datagram";
}

Task<Result<InboundTransport>> SocksInboundDatagramHandler::handle(
    InboundDatagramPtr datagram) const {
    co_return InboundDatagramItem{
        std::make_unique<SocksInboundDatagram>(std::move(datagram), associations_), std::nullopt};
}

std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> SocksInboundDatagram::split() {
    auto [recv, send] = inner_->split();
    return {std::make_unique<SocksInboundDatagramRecvHalf>(std::move(recv), associations_),
            std::make_unique<SocksInboundDatagramSendHalf>(std::move(send))};
}

std::optional<std::expected<InboundDatagramPacket, DatagramRecvError>>
SocksInboundDatagramRecvHalf::accept(std::expected<InboundDatagramPacket, DatagramRecvError> got,
                                     ByteSpan buf) const {
    if (!got) return std::unexpected(std::move(got.error()));
    // Looked up before the header is parsed, so a stranger's malformed datagram is dropped without
    // a Warn. It also means that a known client's port may be tied even when its header then fails
    // to parse.
    auto lifetime = associations_->serve(got->source.source_addr);
    if (!lifetime) {
        VLOG_DEBUG(kTarget, "dropped udp datagram from {}: no open association",
                   got->source.source_addr.to_string());
        return std::nullopt;
    }
    auto frame = parse_client_udp_frame(ConstByteSpan(buf.data(), got->len));
    if (!frame)
        return std::unexpected(
            DatagramRecvError{DatagramRecvError::Kind::Warn, std::move(frame.error())});
    const std::size_t payload = got->len - frame->header_len;
    // The two ranges can overlap, hence memmove. An IPv4 target makes a header of 3 + 7 = 10
    // bytes, so a datagram of 110 bytes leaves 100 at the front of the buffer.
    std::memmove(buf.data(), buf.data() + frame->header_len, payload);
    return InboundDatagramPacket{payload, std::move(got->source), std::move(frame->address),
                                 std::move(lifetime)};
}

Task<std::expected<InboundDatagramPacket, DatagramRecvError>>
SocksInboundDatagramRecvHalf::recv_from(ByteSpan buf) {
    for (;;) {
        auto got = co_await inner_->recv_from(buf);
        if (auto p = accept(std::move(got), buf)) co_return std::move(*p);
    }
}

std::optional<std::expected<InboundDatagramPacket, DatagramRecvError>>
SocksInboundDatagramRecvHalf::try_recv_from(ByteSpan buf) {
    for (;;) {
        auto got = inner_->try_recv_from(buf);
        // Empty from the inner half ends the call, whereas empty from accept() means one datagram
        // was dropped and the next is tried at once.
        if (!got) return std::nullopt;
        if (auto p = accept(std::move(*got), buf)) return p;
    }
}

Task<Result<std::size_t>> SocksInboundDatagramSendHalf::send_to(ConstByteSpan buf,
                                                                const SocksAddr& src,
                                                                const SocketAddr& client) {
    // write_udp_frame appends, so the last frame has to go first. The buffer is in use until the
    // inner send completes, so sends on one half must not overlap.
    frame_.clear();
    write_udp_frame(src, buf, frame_);
    co_return co_await inner_->send_to(frame_, src, client);
}

std::optional<Result<std::size_t>> SocksInboundDatagramSendHalf::try_send_to(
    ConstByteSpan buf, const SocksAddr& src, const SocketAddr& client) {
    frame_.clear();
    write_udp_frame(src, buf, frame_);
    return inner_->try_send_to(frame_, src, client);
}

}  // namespace vintrel::proxy::socks::inbound
