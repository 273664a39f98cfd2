// The SOCKS5 handlers as the managers build them from the configuration.
#pragma once

#include "common/resolver.h"
#include "config/internal_config.h"
#include "proxy/builder.h"

namespace vintrel::proxy::socks {

// Both sides of a "socks" inbound (it reads no settings), sharing the table of open UDP
// associations so that the relay serves only their clients.
Result<InboundSides> build_inbound(const config::InternalInbound& inbound);

// Both sides of a "socks" outbound from its InternalSocksOutboundSettings.
Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns);

}  // namespace vintrel::proxy::socks
