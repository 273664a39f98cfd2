/*
 * Decodes the settings message of a trojan inbound or outbound and constructs the handlers from
 * it. Both functions return an error only when that decoding fails. Passwords are turned into keys
 * on the way, so the handlers receive keys alone.
 */
#include "proxy/trojan/build.h"

#include "config/settings.h"
#include "proxy/trojan/inbound.h"
#include "proxy/trojan/outbound.h"

namespace vintrel::proxy::trojan {

Result<InboundSides> build_inbound(const config::InternalInbound& inbound) {
    auto s =
        config::decode_settings<config::settings::InternalTrojanInboundSettings>(inbound.settings);
    if (!s) return fail(std::move(s.error()));
    auto keys = trojan_password_keys({s->passwords().begin(), s->passwords().end()});
    // The datagram side stays null because UDP associations also arrive through the stream
    // handler.
    return InboundSides{std::make_shared<TrojanInboundStreamHandler>(std::move(keys)), nullptr};
}

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s = config::decode_settings<config::settings::InternalTrojanOutboundSettings>(
        outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    auto server = TrojanServer::from_settings(s->address(), s->port(), s->password());
    // `server` is copied into each handler, so neither depends on the other's lifetime.
    return OutboundSides{std::make_unique<TrojanOutboundStreamHandler>(server),
                         std::make_unique<TrojanOutboundDatagramHandler>(server),
                         {}};
}

}  // namespace vintrel::proxy::trojan
