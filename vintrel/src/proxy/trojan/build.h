// Builds the trojan outbound's two sides from its settings message, for the outbound manager's
// table.
#pragma once

#include "app/inbound/manager.h"
#include "app/outbound/manager.h"

namespace vintrel::proxy::trojan {

// A "trojan" inbound: the stream side only, holding the keys of the configured passwords.
Result<app::InboundSides> build_inbound(const config::InternalInbound& inbound);

Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                          const app::SharedDnsClient& dns);

}  // namespace vintrel::proxy::trojan
