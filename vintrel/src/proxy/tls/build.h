// Builds the TLS outbound and inbound layers from their settings messages, for the managers' tables.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::tls {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns);
Result<InboundSides> build_inbound(const config::InternalInbound& inbound);

}  // namespace vintrel::proxy::tls
