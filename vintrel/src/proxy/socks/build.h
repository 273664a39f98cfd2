// The SOCKS5 handlers as the managers build them from the configuration.
#pragma once

#include "app/dns_client.h"
#include "app/inbound/manager.h"
#include "app/outbound/manager.h"
#include "config/internal_config.h"

namespace vintrel::proxy::socks {

// Both sides of a "socks" inbound (it reads no settings), sharing the table of open UDP
// associations so that the relay serves only their clients.
Result<app::InboundSides> build_inbound(const config::InternalInbound& inbound);

// Both sides of a "socks" outbound from its InternalSocksOutboundSettings.
Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound, const app::SharedDnsClient& dns);

}  // namespace vintrel::proxy::socks
