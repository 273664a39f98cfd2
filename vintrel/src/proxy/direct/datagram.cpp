#include "proxy/direct/datagram.h"

namespace vintrel::proxy::direct {

Task<Result<OutboundDatagramPtr>> DirectOutboundDatagramHandler::handle(
    const Session&, std::optional<OutboundTransport> transport) const {
    // A stream handed in is not what this side asked for; releasing it closes it.
    if (!transport || !std::holds_alternative<OutboundDatagramPtr>(*transport))
        co_return fail_other("invalid input");
    auto datagram = std::move(std::get<OutboundDatagramPtr>(*transport));
    if (!datagram) co_return fail_other("invalid input");
    co_return datagram;
}

}  // namespace vintrel::proxy::direct
