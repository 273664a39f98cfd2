// Datagram objects over one plain UDP socket each, without any protocol framing.
#pragma once

#include "common/resolver.h"
#include "proxy/mod.h"
#include "session.h"

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace vintrel::proxy {

using SharedUdpSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

// One datagram in or out of a socket; failures as values. A datagram larger than `buf` is
// dropped with a DEBUG line, never handed on cut short; the receive goes on with the next one.
Task<Result<std::pair<std::size_t, SocketAddr>>> udp_receive_from(
    boost::asio::ip::udp::socket& socket, ByteSpan buf);
Task<Result<std::size_t>> udp_send_to(boost::asio::ip::udp::socket& socket, ConstByteSpan buf,
                                      const SocketAddr& to);
// The same without waiting: none when the socket has nothing to give, or no room to send.
std::optional<Result<std::pair<std::size_t, SocketAddr>>> udp_try_receive_from(
    boost::asio::ip::udp::socket& socket, ByteSpan buf);
std::optional<Result<std::size_t>> udp_try_send_to(boost::asio::ip::udp::socket& socket,
                                                   ConstByteSpan buf, const SocketAddr& to);

// Failures of a send that concern its one destination only (unreachable, refused, too big, not
// permitted): the next datagram, to another address, may well go through.
bool is_per_destination_error(const IoError& e);

// A sender as the engine reports it: an IPv4-mapped IPv6 address in its IPv4 form.
SocketAddr unmap_ipv4(const SocketAddr& addr);

// Sends only to IP targets (the DNS client's direct query socket).
class PlainOutboundDatagram final : public OutboundDatagram {
public:
    explicit PlainOutboundDatagram(boost::asio::ip::udp::socket socket)
        : socket_(std::move(socket)) {}
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override;

private:
    boost::asio::ip::udp::socket socket_;
};

// A fresh outbound UDP socket: domain targets resolve through the DNS client on every send, and
// with a fixed destination every reply is reported as coming from it.
class UdpOutboundDatagram final : public OutboundDatagram {
public:
    UdpOutboundDatagram(boost::asio::ip::udp::socket socket,
                        std::optional<SocksAddr> fixed_destination, common::SharedNameResolver dns)
        : socket_(std::move(socket)),
          fixed_destination_(std::move(fixed_destination)),
          dns_(std::move(dns)) {}
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override;

private:
    boost::asio::ip::udp::socket socket_;
    std::optional<SocksAddr> fixed_destination_;
    common::SharedNameResolver dns_;
};

// A UDP listener's own socket, handed to the inbound's datagram handler.
class PlainInboundDatagram final : public InboundDatagram {
public:
    explicit PlainInboundDatagram(boost::asio::ip::udp::socket socket)
        : socket_(std::move(socket)) {}
    std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> split() override;
    Result<boost::asio::ip::udp::socket> into_socket() override;

private:
    boost::asio::ip::udp::socket socket_;
};

}  // namespace vintrel::proxy
