// The direct outbound's stream side: the dial layer connects to the session's destination and
// that connection is the session's outbound stream.
#pragma once

#include "proxy/mod.h"

namespace vintrel::proxy::direct {

class DirectOutboundStreamHandler final : public OutboundStreamHandler {
public:
    ConnectAddress connect_address() const override { return ConnectAddress::destination(); }
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;
};

}  // namespace vintrel::proxy::direct
