// Builds the failover outbound over its actors' records, for the outbound manager's table.
#pragma once

#include "app/outbound/manager.h"

namespace vintrel::proxy::failover {

// Nothing while an actor or the last resort is not built yet.
Result<std::optional<app::ComposedOutbound>> build_outbound(const config::InternalOutbound& outbound,
                                                            const app::SharedDnsClient& dns,
                                                            const app::OutboundHandlerMap& built,
                                                            const boost::asio::any_io_executor& executor = {});

}  // namespace vintrel::proxy::failover
