// Builds the WebSocket outbound and inbound layers from their settings messages, for the managers'
// tables.
#pragma once

#include "app/inbound/manager.h"
#include "app/outbound/manager.h"

namespace vintrel::proxy::ws {

// Stream side only. A path beginning with "//" would name another host: refused.
Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                          const app::SharedDnsClient& dns);
Result<app::InboundSides> build_inbound(const config::InternalInbound& inbound);

}  // namespace vintrel::proxy::ws
