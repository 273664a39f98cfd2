// The datagram side of the SOCKS5 outbound: a UDP association with a remote SOCKS5 server.
#pragma once

#include "common/resolver.h"
#include "proxy/mod.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vintrel::proxy::socks::outbound {

// UDP ASSOCIATE on a control connection of its own, then datagrams through the server's relay.
// It never authenticates: the greeting offers "no authentication" only.
class SocksOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    SocksOutboundDatagramHandler(std::string address, std::uint16_t port,
                                 common::SharedNameResolver dns)
        : address_(std::move(address)), port_(port), dns_(std::move(dns)) {}

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Udp, address_, port_);
    }
    DatagramTransportKind transport_kind() const override { return DatagramTransportKind::OverUdp; }
    // The transport handed in is not used; the handler opens its own connection and socket.
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

private:
    // Where the relay of the server's reply is: a name resolved, and an unspecified address
    // (0.0.0.0 or ::) taken as the server's own address.
    Task<Result<SocketAddr>> relay_address(const SocksAddr& relay, ProxyStream& control) const;

    std::string address_;
    std::uint16_t port_;
    common::SharedNameResolver dns_;
};

// The control connection and the UDP socket (connected to the server's relay) of one association.
// Both halves share it; the server ends the association when the control connection closes,
// which happens when the second half is released.
struct SocksAssociation {
    ProxyStreamPtr control;
    boost::asio::ip::udp::socket socket;
};

class SocksOutboundDatagram final : public OutboundDatagram {
public:
    SocksOutboundDatagram(ProxyStreamPtr control, boost::asio::ip::udp::socket socket)
        : association_(std::make_shared<SocksAssociation>(
              SocksAssociation{std::move(control), std::move(socket)})) {}

    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override;

private:
    std::shared_ptr<SocksAssociation> association_;
};

class SocksOutboundDatagramRecvHalf final : public OutboundDatagramRecvHalf {
public:
    explicit SocksOutboundDatagramRecvHalf(std::shared_ptr<SocksAssociation> a)
        : association_(std::move(a)) {}
    // One payload with the relay's header removed, and the peer that the relay names.
    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override;

private:
    std::shared_ptr<SocksAssociation> association_;
};

class SocksOutboundDatagramSendHalf final : public OutboundDatagramSendHalf {
public:
    explicit SocksOutboundDatagramSendHalf(std::shared_ptr<SocksAssociation> a)
        : association_(std::move(a)) {}
    // One datagram to the relay with the target in its header (a name stays a name); the payload's
    // length on success.
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override;
    // The association ends only with the last half, not here.
    Task<Result<void>> close() override { co_return Result<void>{}; }

private:
    std::shared_ptr<SocksAssociation> association_;
    Bytes frame_;
};

}  // namespace vintrel::proxy::socks::outbound
