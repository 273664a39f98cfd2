// Builds the VMess outbound's two sides from its settings message, for the outbound manager's
// table.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::vmess {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns);

}  // namespace vintrel::proxy::vmess
