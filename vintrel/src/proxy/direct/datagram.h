// The direct outbound's datagram side: the dial layer opens a UDP socket towards the session's
// destination and that socket is the session's outbound datagram.
#pragma once

#include "proxy/mod.h"

namespace vintrel::proxy::direct {

class DirectOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    ConnectAddress connect_address() const override { return ConnectAddress::destination(); }
    DatagramTransportKind transport_kind() const override { return DatagramTransportKind::OverUdp; }
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;
};

}  // namespace vintrel::proxy::direct
