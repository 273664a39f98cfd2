#include "proxy/tls/build.h"

#include "config/settings.h"
#include "proxy/tls/outbound.h"

namespace vintrel::proxy::tls {

Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound, const app::SharedDnsClient&) {
    auto s = config::decode_settings<config::settings::InternalTlsOutboundSettings>(outbound.settings);
    if (!s) return fail(app::invalid_outbound_settings(outbound.tag, s.error().message));
    std::optional<std::string> certificate;
    if (!s->certificate().empty()) certificate = s->certificate();
    auto handler = new_tls_client_config(s->server_name(), {s->alpn().begin(), s->alpn().end()},
                                         std::move(certificate), s->insecure());
    if (!handler) return fail(app::invalid_outbound_settings(outbound.tag, handler.error().message));
    return app::OutboundSides{std::move(*handler), nullptr, {}};
}

}  // namespace vintrel::proxy::tls
