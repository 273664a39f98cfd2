// Builds the multiplexer outbound and inbound over their actors' records, for the managers' tables.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::amux {

// Nothing while an actor is not built yet. The pool clean-up runs on `executor`; its abort
// handle comes back in the sides.
Result<std::optional<ComposedOutbound>> build_outbound(
    const config::InternalOutbound& outbound, const common::SharedNameResolver& dns,
    const OutboundHandlerMap& built, const boost::asio::any_io_executor& executor = {});

// The stream side of an "amux" inbound; nothing while an actor is not built yet.
Result<std::optional<InboundSides>> build_inbound(const config::InternalInbound& inbound,
                                                  const InboundHandlerMap& built);

}  // namespace vintrel::proxy::amux
