// The UDP side of the SOCKS5 inbound: the relay on the listener's own UDP socket, stripping the
// SOCKS5 UDP request header from clients' datagrams and adding it to replies.
#pragma once

#include "proxy/mod.h"
#include "proxy/socks/inbound/associations.h"

#include <memory>

namespace vintrel::proxy::socks::inbound {

class SocksInboundDatagramHandler final : public InboundDatagramHandler {
public:
    explicit SocksInboundDatagramHandler(std::shared_ptr<const AssociationTable> associations)
        : associations_(std::move(associations)) {}

    // Always a Datagram transport without a session: the receive loop makes one per client source.
    Task<Result<InboundTransport>> handle(InboundDatagramPtr datagram) const override;

private:
    std::shared_ptr<const AssociationTable> associations_;
};

class SocksInboundDatagram final : public InboundDatagram {
public:
    SocksInboundDatagram(InboundDatagramPtr inner,
                         std::shared_ptr<const AssociationTable> associations)
        : inner_(std::move(inner)), associations_(std::move(associations)) {}

    std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> split() override;
    Result<boost::asio::ip::udp::socket> into_socket() override { return inner_->into_socket(); }

private:
    InboundDatagramPtr inner_;
    std::shared_ptr<const AssociationTable> associations_;
};

class SocksInboundDatagramRecvHalf final : public InboundDatagramRecvHalf {
public:
    SocksInboundDatagramRecvHalf(InboundDatagramRecvHalfPtr inner,
                                 std::shared_ptr<const AssociationTable> associations)
        : inner_(std::move(inner)), associations_(std::move(associations)) {}

    // Datagrams from addresses without an open association are dropped here (debug line) and the
    // next one is awaited; the others carry the lifetime of the association that serves them. A
    // short or unreadable header is a Warn; inner failures pass unchanged.
    Task<std::expected<InboundDatagramPacket, DatagramRecvError>> recv_from(ByteSpan buf) override;
    std::optional<std::expected<InboundDatagramPacket, DatagramRecvError>> try_recv_from(
        ByteSpan buf) override;

private:
    // The packet `got` of the inner half, its header stripped from `buf`; none for a datagram
    // dropped for want of an association.
    std::optional<std::expected<InboundDatagramPacket, DatagramRecvError>> accept(
        std::expected<InboundDatagramPacket, DatagramRecvError> got, ByteSpan buf) const;

    InboundDatagramRecvHalfPtr inner_;
    std::shared_ptr<const AssociationTable> associations_;
};

class SocksInboundDatagramSendHalf final : public InboundDatagramSendHalf {
public:
    explicit SocksInboundDatagramSendHalf(InboundDatagramSendHalfPtr inner)
        : inner_(std::move(inner)) {}

    // Sends 00 00 00, the reply source, then the payload.
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& src,
                                      const SocketAddr& client) override;
    std::optional<Result<std::size_t>> try_send_to(ConstByteSpan buf, const SocksAddr& src,
                                                   const SocketAddr& client) override;
    Task<Result<void>> close() override { return inner_->close(); }

private:
    InboundDatagramSendHalfPtr inner_;
    Bytes frame_;
};

}  // namespace vintrel::proxy::socks::inbound
