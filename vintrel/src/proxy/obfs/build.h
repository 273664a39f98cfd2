// Builds the simple-obfs outbound layers (method "http" or "tls") from their settings message, for
// the outbound manager's table.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::obfs {

// Stream side only. Another method: "unknown obfs method <method>".
Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns);

}  // namespace vintrel::proxy::obfs
