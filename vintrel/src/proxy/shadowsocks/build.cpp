/*
 * Builds the stream and datagram sides of a Shadowsocks outbound or inbound from decoded settings,
 * giving both sides the same method and password, and reports settings that fail under the tag of
 * their entry.
 */
#include "proxy/shadowsocks/build.h"

#include "config/settings.h"
#include "proxy/shadowsocks/datagram.h"
#include "proxy/shadowsocks/inbound.h"
#include "proxy/shadowsocks/outbound.h"

namespace vintrel::proxy::shadowsocks {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s = config::decode_settings<config::settings::InternalShadowsocksOutboundSettings>(
        outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // Keeps the low 16 bits, so 65616 becomes 80.
    const auto port = static_cast<std::uint16_t>(s->port() & 0xFFFF);
    // Stays empty when the setting is absent, which differs from a prefix set to empty text.
    std::optional<std::string> prefix;
    if (s->has_prefix()) prefix = s->prefix();
    auto stream = new_shadowsocks_outbound(s->address(), port, s->method(), s->password(), prefix);
    // Creating the stream side can fail here. The datagram handler instead keeps the outcome of
    // making its cipher and returns that error from handle.
    if (!stream) return fail(invalid_outbound_settings(outbound.tag, stream.error().message));
    return OutboundSides{std::move(*stream),
                         std::make_unique<ShadowsocksOutboundDatagramHandler>(
                             s->address(), port, s->method(), s->password()),
                         {}};
}

Result<InboundSides> build_inbound(const config::InternalInbound& inbound) {
    auto s = config::decode_settings<config::settings::InternalShadowsocksInboundSettings>(
        inbound.settings);
    if (!s) return fail(invalid_inbound_settings(inbound.tag, s.error().message));
    // One memory of accepted salts for both sides, as a client may send either.
    auto salts = std::make_shared<SaltFilter>();
    return InboundSides{
        std::make_shared<ShadowsocksInboundStreamHandler>(s->method(), s->password(), salts),
        std::make_shared<ShadowsocksInboundDatagramHandler>(s->method(), s->password(), salts)};
}

}  // namespace vintrel::proxy::shadowsocks
