// Builds the redirect outbound from its settings, for the outbound manager's table.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::redirect {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns);

}  // namespace vintrel::proxy::redirect
