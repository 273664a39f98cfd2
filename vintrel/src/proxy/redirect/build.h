// Builds the redirect outbound from its settings, for the outbound manager's table.
#pragma once

#include "app/outbound/manager.h"

namespace vintrel::proxy::redirect {

Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound, const app::SharedDnsClient& dns);

}  // namespace vintrel::proxy::redirect
