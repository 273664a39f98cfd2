/*
 * Releases whatever transport it was given before answering with an error, so nothing stays open
 * behind the refusal.
 */
#include "proxy/drop/datagram.h"

namespace vintrel::proxy::drop {

Task<Result<OutboundDatagramPtr>> DropOutboundDatagramHandler::handle(
    const Session&, std::optional<OutboundTransport> transport) const {
    transport.reset();
    co_return fail_other("dropped");
}

}  // namespace vintrel::proxy::drop
