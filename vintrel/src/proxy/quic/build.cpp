/*
 * Builds the QUIC outbound and inbound handlers from their configuration entries: each function
 * decodes the settings, passes the fields to the matching factory and places the handler in the
 * set of sides it returns.
 */
#include "proxy/quic/build.h"

#include "config/settings.h"
#include "proxy/quic/inbound.h"
#include "proxy/quic/outbound.h"

namespace vintrel::proxy::quic {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns) {
    auto s =
        config::decode_settings<config::settings::InternalQuicOutboundSettings>(outbound.settings);
    // Decoding and factory errors are both reworded with the outbound's tag, so the message tells
    // which entry is at fault.
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // An empty setting is passed on as absent, not as an empty string.
    std::optional<std::string> server_name, certificate;
    if (!s->server_name().empty()) server_name = s->server_name();
    if (!s->certificate().empty()) certificate = s->certificate();
    auto handler = new_quic_client_config(
        s->address(), static_cast<std::uint16_t>(s->port() & 0xFFFF), std::move(server_name),
        {s->alpn().begin(), s->alpn().end()}, std::move(certificate), dns);
    if (!handler) return fail(invalid_outbound_settings(outbound.tag, handler.error().message));
    return OutboundSides{std::move(*handler), nullptr, {}};
}

Result<InboundSides> build_inbound(const config::InternalInbound& inbound) {
    auto s =
        config::decode_settings<config::settings::InternalQuicInboundSettings>(inbound.settings);
    // Unlike the outbound, errors here are passed on unchanged, without the inbound's tag.
    if (!s) return fail(std::move(s.error()));
    auto handler = new_quic_server_config(s->certificate(), s->certificate_key(),
                                          {s->alpn().begin(), s->alpn().end()});
    if (!handler) return fail(std::move(handler.error()));
    // Only the datagram side is filled; the handler is shared from here on as const.
    return InboundSides{nullptr,
                        std::shared_ptr<const InboundDatagramHandler>(std::move(*handler))};
}

}  // namespace vintrel::proxy::quic
