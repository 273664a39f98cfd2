/*
 * Opens a UDP association with a SOCKS5 server and carries datagrams through its relay. handle()
 * connects the control stream, opens a UDP socket, asks for the association, works out where the
 * relay is and connects the socket to it, in that order. Control stream and socket then live
 * together in one shared association, which split() passes to both halves. Sending puts a header
 * before the payload, and receiving takes it off again.
 */
#include "proxy/socks/outbound/datagram.h"

#include "common/ip_literal.h"
#include "common/tcp_stream.h"
#include "proxy/outbound_setup.h"
#include "proxy/datagram.h"
#include "proxy/socks/client.h"
#include "proxy/socks/udp_frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace vintrel::proxy::socks::outbound {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Task<Result<OutboundDatagramPtr>> SocksOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport> transport) const {
    // Lets go of the unused transport before the handler opens connections of its own.
    transport.reset();
    auto control = co_await connect_tcp_to_host(dns_, address_, port_);
    if (!control) co_return fail(std::move(control.error()));
    auto socket = co_await new_udp_socket(session.source);
    if (!socket) co_return fail(std::move(socket.error()));
    // The socket exists by now, so a local failure to open one never leaves the server with an
    // association. From here on, an early return destroys the control stream and with it the
    // association.
    auto relay = co_await client_udp_associate(**control);
    if (!relay) co_return fail_other(std::move(relay.error().message));
    auto at = co_await relay_address(*relay, **control);
    if (!at) co_return fail(std::move(at.error()));

    auto ip = at->ip;
    // An IPv6 socket (ENABLE_IPV6) reaches an IPv4 relay through the mapped address.
    if (ip.is_v4() && socket->local_endpoint().address().is_v6())
        ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
    boost::system::error_code ec;
    // Connecting fixes the peer, which lets the send half use async_send without naming an
    // endpoint.
    socket->connect(udp::endpoint(ip, at->port), ec);
    if (ec) co_return fail(IoError::from_code(ec));
    co_return std::make_unique<SocksOutboundDatagram>(std::move(*control), std::move(*socket));
}

Task<Result<SocketAddr>> SocksOutboundDatagramHandler::relay_address(const SocksAddr& relay,
                                                                     ProxyStream& control) const {
    if (relay.is_domain()) {
        const auto& host = relay.domain().host;
        auto ips = co_await dns_->direct_lookup(host);
        if (!ips) co_return fail(lookup_failed_error(host, ips.error()));
        if (ips->empty())
            co_return fail(ErrorKind::InvalidInput, "could not resolve to any address");
        // The first address of the lookup is taken and the others are not tried; the port is the
        // one from the reply.
        co_return SocketAddr(ips->front(), relay.port());
    }
    // A concrete address is used as it stands. Otherwise only the port of the reply counts: an
    // unspecified address with port 4000 gives the server's address with port 4000.
    if (!relay.ip().ip.is_unspecified()) co_return relay.ip();
    // The live connection's peer is preferred, since it is the address actually reached even when
    // the server was configured by name. A stream of another type, or an error from the socket,
    // falls through to the configured address.
    if (auto* tcp = dynamic_cast<common::TcpStream*>(&control)) {
        boost::system::error_code ec;
        auto peer = tcp->socket().remote_endpoint(ec);
        if (!ec) co_return SocketAddr(peer.address(), relay.port());
    }
    // Works only when the configured address is an IP literal; a name is not looked up again here.
    if (auto literal = common::parse_ip_literal(address_))
        co_return SocketAddr(*literal, relay.port());
    co_return fail_other("cannot tell the address of socks server " + address_);
}

std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> SocksOutboundDatagram::split() {
    // The halves become the only holders: releasing both ends the association.
    auto a = std::move(association_);
    // The wrapper holds no association after this, so it can be split only once.
    return {std::make_unique<SocksOutboundDatagramRecvHalf>(a),
            std::make_unique<SocksOutboundDatagramSendHalf>(a)};
}

Task<Result<std::pair<std::size_t, SocksAddr>>> SocksOutboundDatagramRecvHalf::recv_from(
    ByteSpan buf) {
    // The socket is connected to the relay, so only the relay's datagrams arrive.
    auto got = co_await udp_receive_from(association_->socket, buf);
    if (!got) co_return fail(std::move(got.error()));
    const std::size_t n = got->first;
    auto frame = parse_relay_udp_frame(ConstByteSpan(buf.data(), n));
    if (!frame) co_return fail(std::move(frame.error()));
    // The parser has checked the header against n, so this does not wrap below zero; a datagram
    // with a header alone gives a payload of 0.
    const std::size_t payload = n - frame->header_len;
    std::memmove(buf.data(), buf.data() + frame->header_len, payload);
    co_return std::pair{payload, std::move(frame->address)};
}

Task<Result<std::size_t>> SocksOutboundDatagramSendHalf::send_to(ConstByteSpan buf,
                                                                 const SocksAddr& target) {
    frame_.clear();
    write_udp_frame(target, buf, frame_);
    auto [ec, n] = co_await association_->socket.async_send(asio::buffer(frame_),
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_code(ec));
    (void)n;
    // Reports the caller's bytes, not the frame's: 100 bytes to an IPv4 target leave as 110 and
    // return 100.
    co_return buf.size();
}

}  // namespace vintrel::proxy::socks::outbound
