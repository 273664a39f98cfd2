// The drop outbound's datagram side: nothing is opened and every session is refused.
#pragma once

#include "proxy/mod.h"

namespace vintrel::proxy::drop {

class DropOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    DatagramTransportKind transport_kind() const override { return DatagramTransportKind::OverUdp; }
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;
};

}  // namespace vintrel::proxy::drop
