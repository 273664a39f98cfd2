/*
 * Decodes the settings of a TLS layer and passes them to the client or server factory, wrapping
 * the resulting handler as the stream side of the chain. Outbound failures are rewritten to carry
 * the outbound's tag, while inbound failures are passed on as they are.
 */
#include "proxy/tls/build.h"

#include "config/settings.h"
#include "proxy/tls/inbound.h"
#include "proxy/tls/outbound.h"

namespace vintrel::proxy::tls {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s =
        config::decode_settings<config::settings::InternalTlsOutboundSettings>(outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // An empty path becomes no value at all, which makes the factory use the system roots, or no
    // roots when insecure, rather than try to open a file.
    std::optional<std::string> certificate;
    if (!s->certificate().empty()) certificate = s->certificate();
    auto handler = new_tls_client_config(s->server_name(), {s->alpn().begin(), s->alpn().end()},
                                         std::move(certificate), s->insecure());
    if (!handler) return fail(invalid_outbound_settings(outbound.tag, handler.error().message));
    return OutboundSides{std::move(*handler), nullptr, {}};
}

Result<InboundSides> build_inbound(const config::InternalInbound& inbound) {
    auto s =
        config::decode_settings<config::settings::InternalTlsInboundSettings>(inbound.settings);
    if (!s) return fail(std::move(s.error()));
    auto handler = new_tls_server_config(s->certificate(), s->certificate_key());
    if (!handler) return fail(std::move(handler.error()));
    return InboundSides{std::move(*handler), nullptr};
}

}  // namespace vintrel::proxy::tls
