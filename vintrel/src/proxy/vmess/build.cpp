#include "proxy/vmess/build.h"

#include "config/settings.h"
#include "proxy/vmess/header.h"
#include "proxy/vmess/outbound.h"

namespace vintrel::proxy::vmess {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s =
        config::decode_settings<config::settings::InternalVMessOutboundSettings>(outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // A body cipher VMess cannot speak ("none" among them) would fail every session, quietly: it
    // is refused here, by name. The user id is checked by every session instead.
    if (auto code = vmess_security_code(s->security()); !code)
        return fail(invalid_outbound_settings(outbound.tag, code.error().message));
    VMessServer server{s->address(), static_cast<std::uint16_t>(s->port() & 0xFFFF), s->uuid(),
                       s->security()};
    return OutboundSides{std::make_unique<VMessOutboundStreamHandler>(server),
                         std::make_unique<VMessOutboundDatagramHandler>(server),
                         {}};
}

}  // namespace vintrel::proxy::vmess
