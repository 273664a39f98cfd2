#include "proxy/obfs/build.h"

#include <fmt/format.h>

#include "config/settings.h"
#include "proxy/obfs/http.h"
#include "proxy/obfs/tls.h"

namespace vintrel::proxy::obfs {

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver&) {
    auto s =
        config::decode_settings<config::settings::InternalObfsOutboundSettings>(outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    std::unique_ptr<OutboundStreamHandler> stream;
    if (s->method() == "http") {
        stream = std::make_unique<ObfsHttpOutboundStreamHandler>(
            build_obfs_request_prefix(s->path(), s->host()));
    } else if (s->method() == "tls") {
        // The hello carries the host and at least one byte of the first payload in one record;
        // a host that leaves no room would make every first write take nothing.
        if (s->host().size() + OBFS_TLS_HELLO_BASE >= OBFS_TLS_MAX_RECORD) {
            return fail(invalid_outbound_settings(
                outbound.tag,
                fmt::format("obfs tls host of {} bytes is too long (at most {})", s->host().size(),
                            OBFS_TLS_MAX_RECORD - OBFS_TLS_HELLO_BASE - 1)));
        }
        stream = std::make_unique<ObfsTlsOutboundStreamHandler>(
            std::make_shared<const std::string>(s->host()));
    } else {
        return fail(invalid_outbound_settings(outbound.tag, "unknown obfs method " + s->method()));
    }
    return OutboundSides{std::move(stream), nullptr, {}};
}

}  // namespace vintrel::proxy::obfs
