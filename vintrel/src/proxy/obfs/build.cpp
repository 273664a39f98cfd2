#include "proxy/obfs/build.h"

#include "config/settings.h"
#include "proxy/obfs/http.h"
#include "proxy/obfs/tls.h"

namespace vintrel::proxy::obfs {

Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                          const app::SharedDnsClient&) {
    auto s =
        config::decode_settings<config::settings::InternalObfsOutboundSettings>(outbound.settings);
    if (!s) return fail(app::invalid_outbound_settings(outbound.tag, s.error().message));
    std::unique_ptr<OutboundStreamHandler> stream;
    if (s->method() == "http") {
        stream = std::make_unique<ObfsHttpOutboundStreamHandler>(
            build_obfs_request_prefix(s->path(), s->host()));
    } else if (s->method() == "tls") {
        stream = std::make_unique<ObfsTlsOutboundStreamHandler>(
            std::make_shared<const std::string>(s->host()));
    } else {
        return fail(
            app::invalid_outbound_settings(outbound.tag, "unknown obfs method " + s->method()));
    }
    return app::OutboundSides{std::move(stream), nullptr, {}};
}

}  // namespace vintrel::proxy::obfs
