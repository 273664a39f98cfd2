// Builds the simple-obfs outbound layers (method "http" or "tls") from their settings message, for
// the outbound manager's table.
#pragma once

#include "app/outbound/manager.h"

namespace vintrel::proxy::obfs {

// Stream side only. Another method: "unknown obfs method <method>".
Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                          const app::SharedDnsClient& dns);

}  // namespace vintrel::proxy::obfs
