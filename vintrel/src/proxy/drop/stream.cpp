/*
 * Destroys the transport it is handed and then fails the session with a fixed error, whatever the
 * session is.
 */
#include "proxy/drop/stream.h"

namespace vintrel::proxy::drop {

Task<Result<ProxyStreamPtr>> DropOutboundStreamHandler::handle(const Session&, ProxyStream*,
                                                               ProxyStreamPtr transport) const {
    transport.reset();
    co_return fail_other("dropped");
}

}  // namespace vintrel::proxy::drop
