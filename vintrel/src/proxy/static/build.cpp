/*
 * Builds the static outbound from its settings and the handlers built before it, giving it a
 * stream side and a datagram side that choose among the same actors by the same method. Failures
 * to create a handler are reported under the outbound's tag.
 */
#include "proxy/static/build.h"

#include "config/settings.h"
#include "proxy/static/outbound.h"

namespace vintrel::proxy::static_ {

Result<std::optional<ComposedOutbound>> build_outbound(const config::InternalOutbound& outbound,
                                                       const common::SharedNameResolver&,
                                                       const OutboundHandlerMap& built,
                                                       const boost::asio::any_io_executor&) {
    auto start = start_composed<config::settings::InternalStaticOutboundSettings>(
        outbound, built, WithoutActors::LeaveUnbuilt);
    if (!start) return fail(std::move(start.error()));
    // No value inside a successful result means the outbound was left unbuilt for want of actors,
    // which callers must tell apart from an error.
    if (!*start) return std::optional<ComposedOutbound>{};
    auto& [s, tags, actors] = **start;
    // Each side picks on its own: separate positions, separate draws.
    auto stream = new_static_handler(actors, s.method());
    if (!stream) return fail(invalid_outbound_settings(outbound.tag, stream.error().message));
    // The last use of actors, so they can be moved; the stream handler has to be made first, while
    // the list is still intact.
    auto datagram = new_static_handler(std::move(actors), s.method());
    if (!datagram) return fail(invalid_outbound_settings(outbound.tag, datagram.error().message));
    OutboundSides sides;
    sides.stream = std::make_unique<StaticOutboundStreamHandler>(std::move(*stream));
    sides.datagram = std::make_unique<StaticOutboundDatagramHandler>(std::move(*datagram));
    return composed(std::move(sides), std::move(tags));
}

}  // namespace vintrel::proxy::static_
