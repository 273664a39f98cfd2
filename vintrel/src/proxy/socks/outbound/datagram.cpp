#include "proxy/socks/outbound/datagram.h"

#include "proxy/socks/udp_frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace vintrel::proxy::socks::outbound {

namespace asio = boost::asio;

std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> SocksOutboundDatagram::split() {
    return {std::make_unique<SocksOutboundDatagramRecvHalf>(association_),
            std::make_unique<SocksOutboundDatagramSendHalf>(association_)};
}

Task<Result<std::pair<std::size_t, SocksAddr>>> SocksOutboundDatagramRecvHalf::recv_from(ByteSpan buf) {
    auto [ec, n] = co_await association_->socket.async_receive(asio::buffer(buf.data(), buf.size()),
                                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_code(ec));
    auto frame = parse_relay_udp_frame(ConstByteSpan(buf.data(), n));
    if (!frame) co_return fail(std::move(frame.error()));
    const std::size_t payload = n - frame->header_len;
    std::memmove(buf.data(), buf.data() + frame->header_len, payload);
    co_return std::pair{payload, std::move(frame->address)};
}

Task<Result<std::size_t>> SocksOutboundDatagramSendHalf::send_to(ConstByteSpan buf, const SocksAddr& target) {
    frame_.clear();
    write_udp_frame(target, buf, frame_);
    auto [ec, n] = co_await association_->socket.async_send(asio::buffer(frame_), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_code(ec));
    (void)n;
    co_return buf.size();
}

}  // namespace vintrel::proxy::socks::outbound
