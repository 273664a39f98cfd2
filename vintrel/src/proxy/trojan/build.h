// Builds the trojan outbound's two sides from its settings message, for the outbound manager's
// table.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::trojan {

// A "trojan" inbound: the stream side only, holding the keys of the configured passwords.
Result<InboundSides> build_inbound(const config::InternalInbound& inbound);

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns);

}  // namespace vintrel::proxy::trojan
