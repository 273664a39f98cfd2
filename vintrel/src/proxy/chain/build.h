// Builds the chain outbound and the chain inbound over their actors' records, for the managers'
// tables.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::chain {

// Nothing while an actor is not built yet.
Result<std::optional<ComposedOutbound>> build_outbound(
    const config::InternalOutbound& outbound, const common::SharedNameResolver& dns,
    const OutboundHandlerMap& built, const boost::asio::any_io_executor& executor = {});

// Both sides of a "chain" inbound; nothing while an actor is not built yet.
Result<std::optional<InboundSides>> build_inbound(const config::InternalInbound& inbound,
                                                  const InboundHandlerMap& built);

}  // namespace vintrel::proxy::chain
