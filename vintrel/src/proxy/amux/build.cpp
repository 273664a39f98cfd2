/*
 * Turns decoded settings and already built actors into the handlers of the multiplexer's two ends.
 * Bad settings come back as errors carrying the tag of the outbound or inbound concerned.
 */
#include "proxy/amux/build.h"

#include "config/settings.h"
#include "proxy/amux/inbound.h"
#include "proxy/amux/outbound.h"
#include "proxy/dial.h"

namespace vintrel::proxy::amux {

Result<std::optional<ComposedOutbound>> build_outbound(
    const config::InternalOutbound& outbound, const common::SharedNameResolver& dns,
    const OutboundHandlerMap& built, const boost::asio::any_io_executor& executor) {
    // The result has two layers: an error is passed on, while an empty optional is a success with
    // nothing to build yet.
    auto start = start_composed<config::settings::InternalAMuxOutboundSettings>(
        outbound, built, WithoutActors::Build);
    if (!start) return fail(std::move(start.error()));
    if (!*start) return std::optional<ComposedOutbound>{};
    // These are references into start, so the moves below empty it; it must outlive them and not
    // be read again.
    auto& [s, tags, actors] = **start;
    ConnectorLimits limits{s.max_accepts(), s.concurrency(), s.max_recv_bytes(), s.max_lifetime()};
    // A session on a pooled connection waits for the node as long as a new connection's
    // handshake would.
    limits.answer_timeout = option::handshake_timeout();
    auto handler = new_amux_outbound(s.address(), static_cast<std::uint16_t>(s.port()),
                                     std::move(actors), limits, dns, executor);
    if (!handler) return fail(invalid_outbound_settings(outbound.tag, handler.error().message));
    OutboundSides sides;
    sides.stream = std::move(handler->first);
    sides.abort_handles = std::move(handler->second);
    return composed(std::move(sides), std::move(tags));
}

// Once the settings decode, the result is filled, even if none of the named actors was found.
Result<std::optional<InboundSides>> build_inbound(const config::InternalInbound& inbound,
                                                  const InboundHandlerMap& built) {
    auto s =
        config::decode_settings<config::settings::InternalAMuxInboundSettings>(inbound.settings);
    if (!s) return fail(invalid_inbound_settings(inbound.tag, s.error().message));
    // Built over the actors found: a tag that names no inbound is left out.
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    // Looks the actors up in the table as it stands now; inbounds added to it later are not picked
    // up here.
    auto actors = find_inbound_actors(built, tags);
    return std::optional<InboundSides>{
        InboundSides{std::make_shared<AMuxInboundStreamHandler>(std::move(actors)), nullptr}};
}

}  // namespace vintrel::proxy::amux
