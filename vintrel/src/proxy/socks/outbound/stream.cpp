/*
 * Runs the SOCKS5 client handshake for the session's destination on a transport that is already
 * connected, then hands that same transport back as the proxied stream.
 */
#include "proxy/socks/outbound/stream.h"

#include "proxy/socks/client.h"

namespace vintrel::proxy::socks::outbound {

Task<Result<ProxyStreamPtr>> SocksOutboundStreamHandler::handle(const Session& session,
                                                                ProxyStream* /*inbound*/,
                                                                ProxyStreamPtr transport) const {
    // The handler never dials by itself, so a missing transport is an error.
    if (!transport) co_return fail_other("invalid input");
    std::optional<Credentials> auth;
    if (!username_.empty()) auth = Credentials{username_, password_};
    // Dropping the transport on failure closes the connection to the server.
    if (auto r = co_await client_connect(*transport, session.destination, auth); !r)
        co_return fail_other(std::move(r.error().message));
    co_return std::move(transport);
}

}  // namespace vintrel::proxy::socks::outbound
