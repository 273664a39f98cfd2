// The datagram side of the SOCKS5 outbound: a UDP association with a remote SOCKS5 server.
#pragma once

#include "proxy/mod.h"

#include <boost/asio/ip/udp.hpp>

#include <memory>

namespace vintrel::proxy::socks::outbound {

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
        : association_(std::make_shared<SocksAssociation>(SocksAssociation{std::move(control), std::move(socket)})) {}

    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override;

private:
    std::shared_ptr<SocksAssociation> association_;
};

class SocksOutboundDatagramRecvHalf final : public OutboundDatagramRecvHalf {
public:
    explicit SocksOutboundDatagramRecvHalf(std::shared_ptr<SocksAssociation> a) : association_(std::move(a)) {}
    // One payload with the relay's header removed, and the peer that the relay names.
    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override;

private:
    std::shared_ptr<SocksAssociation> association_;
};

class SocksOutboundDatagramSendHalf final : public OutboundDatagramSendHalf {
public:
    explicit SocksOutboundDatagramSendHalf(std::shared_ptr<SocksAssociation> a) : association_(std::move(a)) {}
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
