// Builds the multiplexer outbound and inbound over their actors' records, for the managers' tables.
#pragma once

#include "app/inbound/manager.h"
#include "app/outbound/manager.h"

namespace vintrel::proxy::amux {

// Nothing while an actor is not built yet. The pool clean-up runs on `executor`; its abort
// handle comes back in the sides.
Result<std::optional<app::ComposedOutbound>> build_outbound(
    const config::InternalOutbound& outbound, const app::SharedDnsClient& dns,
    const app::OutboundHandlerMap& built, const boost::asio::any_io_executor& executor = {});

// The stream side of an "amux" inbound; nothing while an actor is not built yet.
Result<std::optional<app::InboundSides>> build_inbound(const config::InternalInbound& inbound,
                                                       const app::InboundHandlerMap& built);

}  // namespace vintrel::proxy::amux
