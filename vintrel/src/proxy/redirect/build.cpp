/*
 * Decodes the settings of a redirect outbound and gives its stream and datagram sides the same
 * address and port.
 */
#include "proxy/redirect/build.h"

#include "config/settings.h"
#include "proxy/redirect/outbound.h"

namespace vintrel::proxy::redirect {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s = config::decode_settings<config::settings::InternalRedirectOutboundSettings>(
        outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    const auto port = static_cast<std::uint16_t>(s->port());  // the low 16 bits, as for every port
    // The address is not checked here: the datagram side parses it per session and fails there if
    // it is a host name.
    return OutboundSides{std::make_unique<RedirectOutboundStreamHandler>(s->address(), port),
                         std::make_unique<RedirectOutboundDatagramHandler>(s->address(), port),
                         {}};
}

}  // namespace vintrel::proxy::redirect
