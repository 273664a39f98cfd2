// Builds the TLS outbound and inbound layers from their settings messages, for the managers' tables.
#pragma once

#include "app/inbound/manager.h"
#include "app/outbound/manager.h"

namespace vintrel::proxy::tls {

Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound, const app::SharedDnsClient& dns);
Result<app::InboundSides> build_inbound(const config::InternalInbound& inbound);

}  // namespace vintrel::proxy::tls
