// The drop outbound's stream side: nothing is dialled and every session is refused.
#pragma once

#include "proxy/mod.h"

namespace vintrel::proxy::drop {

class DropOutboundStreamHandler final : public OutboundStreamHandler {
public:
    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;
};

}  // namespace vintrel::proxy::drop
