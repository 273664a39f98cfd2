/*
 * Passes the supplied transport through unchanged, using neither session nor inbound stream; a
 * null transport becomes an error, not an empty success.
 */
#include "proxy/direct/stream.h"

namespace vintrel::proxy::direct {

Task<Result<ProxyStreamPtr>> DirectOutboundStreamHandler::handle(const Session&, ProxyStream*,
                                                                 ProxyStreamPtr transport) const {
    if (!transport) co_return fail_other("invalid input");
    co_return transport;
}

}  // namespace vintrel::proxy::direct
