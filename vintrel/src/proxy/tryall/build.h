// Builds the try-all outbound over its actors' records, for the outbound manager's table.
#pragma once

#include "common/resolver.h"
#include "proxy/builder.h"

namespace vintrel::proxy::tryall {

// Nothing while an actor is not built yet.
Result<std::optional<ComposedOutbound>> build_outbound(
    const config::InternalOutbound& outbound, const common::SharedNameResolver& dns,
    const OutboundHandlerMap& built, const boost::asio::any_io_executor& executor = {});

}  // namespace vintrel::proxy::tryall
