#include "proxy/static/build.h"

#include "config/settings.h"
#include "proxy/static/outbound.h"

namespace vintrel::proxy::static_ {

Result<std::optional<ComposedOutbound>> build_outbound(const config::InternalOutbound& outbound,
                                                       const common::SharedNameResolver&,
                                                       const OutboundHandlerMap& built,
                                                       const boost::asio::any_io_executor&) {
    auto s = config::decode_settings<config::settings::InternalStaticOutboundSettings>(
        outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // Nothing to pick from: left unbuilt (the manager's never-built check has said so).
    if (s->actors().empty()) return std::optional<ComposedOutbound>{};
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    auto actors = find_actors(built, tags);
    if (!actors) return std::optional<ComposedOutbound>{};
    // Each side picks on its own: separate positions, separate draws.
    auto stream = new_static_handler(*actors, s->method());
    if (!stream) return fail(invalid_outbound_settings(outbound.tag, stream.error().message));
    auto datagram = new_static_handler(std::move(*actors), s->method());
    if (!datagram) return fail(invalid_outbound_settings(outbound.tag, datagram.error().message));
    ComposedOutbound composed;
    composed.sides.stream = std::make_unique<StaticOutboundStreamHandler>(std::move(*stream));
    composed.sides.datagram = std::make_unique<StaticOutboundDatagramHandler>(std::move(*datagram));
    composed.actor_tags = std::move(tags);
    return std::optional<ComposedOutbound>{std::move(composed)};
}

}  // namespace vintrel::proxy::static_
