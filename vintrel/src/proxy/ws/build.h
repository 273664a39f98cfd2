// Builds the WebSocket outbound and inbound layers from their settings messages, for the managers'
// tables.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::ws {

// Stream side only. A path beginning with "//" would name another host: refused.
Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns);
Result<InboundSides> build_inbound(const config::InternalInbound& inbound);

}  // namespace vintrel::proxy::ws
