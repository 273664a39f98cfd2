// Builds the VMess outbound's two sides from its settings message, for the outbound manager's
// table.
#pragma once

#include "app/outbound/manager.h"

namespace vintrel::proxy::vmess {

Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                          const app::SharedDnsClient& dns);

}  // namespace vintrel::proxy::vmess
