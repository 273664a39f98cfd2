#include "proxy/vmess/build.h"

#include "config/settings.h"
#include "proxy/vmess/outbound.h"

namespace vintrel::proxy::vmess {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s =
        config::decode_settings<config::settings::InternalVMessOutboundSettings>(outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // Kept as given: the user id and the cipher are checked by every session instead.
    VMessServer server{s->address(), static_cast<std::uint16_t>(s->port() & 0xFFFF), s->uuid(),
                       s->security()};
    return OutboundSides{std::make_unique<VMessOutboundStreamHandler>(server),
                         std::make_unique<VMessOutboundDatagramHandler>(server),
                         {}};
}

}  // namespace vintrel::proxy::vmess
