/*
 * Each builder decodes its layer's settings message and wraps the path, plus the headers on the
 * outbound side, in a stream handler; a message that does not decode becomes an error.
 */
#include "proxy/ws/build.h"

#include "config/settings.h"
#include "proxy/ws/inbound.h"
#include "proxy/ws/outbound.h"

namespace vintrel::proxy::ws {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s = config::decode_settings<config::settings::InternalWebSocketOutboundSettings>(
        outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // Only the leading pair is tested: "/a//b" passes, and so does an empty path.
    if (s->path().starts_with("//"))
        return fail(invalid_outbound_settings(outbound.tag, "ws path must not begin with //"));
    Headers headers(s->headers().begin(), s->headers().end());
    return OutboundSides{
        std::make_unique<WebSocketOutboundStreamHandler>(s->path(), std::move(headers)),
        nullptr,
        {}};
}

Result<InboundSides> build_inbound(const config::InternalInbound& inbound) {
    auto s = config::decode_settings<config::settings::InternalWebSocketInboundSettings>(
        inbound.settings);
    // The decoder's error goes up as it is, whereas the outbound side rewraps its message together
    // with the tag.
    if (!s) return fail(std::move(s.error()));
    return InboundSides{std::make_shared<WebSocketInboundStreamHandler>(s->path()), nullptr};
}

}  // namespace vintrel::proxy::ws
