// The redirect outbound: every session goes to one fixed endpoint instead of its destination,
// with no protocol of its own. Replies to UDP sessions look as if they came from the destination.
#pragma once

#include "proxy/mod.h"

#include <cstdint>
#include <string>

namespace vintrel::proxy::redirect {

class RedirectOutboundStreamHandler final : public OutboundStreamHandler {
public:
    RedirectOutboundStreamHandler(std::string address, std::uint16_t port)
        : address_(std::move(address)), port_(port) {}

    // The dial layer connects to the fixed endpoint (resolving a host name).
    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Tcp, address_, port_);
    }
    // The dialled connection, carried unchanged.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
};

class RedirectOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    RedirectOutboundDatagramHandler(std::string address, std::uint16_t port)
        : address_(std::move(address)), port_(port) {}

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Udp, address_, port_);
    }
    DatagramTransportKind transport_kind() const override { return DatagramTransportKind::OverUdp; }
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
};

// Sends everything to `target` and reports every reply as from `reply_source`.
class RedirectOutboundDatagram final : public OutboundDatagram {
public:
    RedirectOutboundDatagram(SocksAddr reply_source, SocketAddr target, OutboundDatagramPtr inner)
        : reply_source_(std::move(reply_source)), target_(target), inner_(std::move(inner)) {}
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override;

private:
    SocksAddr reply_source_;
    SocketAddr target_;
    OutboundDatagramPtr inner_;
};

}  // namespace vintrel::proxy::redirect
