/*
 * Builds both sides of a try-all outbound from actors that are already in the map of built
 * outbounds. The result has three outcomes: an error, nothing for now, or the composed outbound
 * with its actors' tags.
 */
#include "proxy/tryall/build.h"

#include "config/settings.h"
#include "proxy/tryall/outbound.h"

namespace vintrel::proxy::tryall {

Result<std::optional<ComposedOutbound>> build_outbound(const config::InternalOutbound& outbound,
                                                       const common::SharedNameResolver& dns,
                                                       const OutboundHandlerMap& built,
                                                       const boost::asio::any_io_executor&) {
    auto start = start_composed<config::settings::InternalTryAllOutboundSettings>(
        outbound, built, WithoutActors::LeaveUnbuilt);
    if (!start) return fail(std::move(start.error()));
    // An empty inner optional is no failure, so it is passed on as an empty success.
    if (!*start) return std::optional<ComposedOutbound>{};
    auto& [s, tags, actors] = **start;
    OutboundSides sides;
    // The stream side copies `actors` and the datagram side then takes them by move; in the other
    // order the stream side would get a moved-from list.
    sides.stream = std::make_unique<TryAllOutboundStreamHandler>(actors, dns, s.delay_base());
    sides.datagram =
        std::make_unique<TryAllOutboundDatagramHandler>(std::move(actors), dns, s.delay_base());
    return composed(std::move(sides), std::move(tags));
}

}  // namespace vintrel::proxy::tryall
