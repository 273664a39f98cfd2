/*
 * Turns a configured chain into handler objects that each hold the list of its actors' records.
 * Both builders first look the actors up in the table of what is already built, and give an empty
 * optional rather than an error when that lookup yields none. The outbound gets both sides
 * unconditionally, while the inbound gets only those its first actor has.
 */
#include "proxy/chain/build.h"

#include "config/settings.h"
#include "proxy/chain/inbound.h"
#include "proxy/chain/outbound.h"

namespace vintrel::proxy::chain {

Result<std::optional<ComposedOutbound>> build_outbound(const config::InternalOutbound& outbound,
                                                       const common::SharedNameResolver&,
                                                       const OutboundHandlerMap& built,
                                                       const boost::asio::any_io_executor&) {
    auto start = start_composed<config::settings::InternalChainOutboundSettings>(
        outbound, built, WithoutActors::Build);
    if (!start) return fail(std::move(start.error()));
    // An error and an empty result stay apart here: the first fails the build, the second passes
    // on as success without an outbound.
    if (!*start) return std::optional<ComposedOutbound>{};
    auto& [s, tags, actors] = **start;
    OutboundSides sides;
    // The stream side copies the actor list and the datagram side then takes it by move; in the
    // other order the stream side would copy a moved-from list.
    sides.stream = std::make_unique<ChainOutboundStreamHandler>(actors);
    sides.datagram = std::make_unique<ChainOutboundDatagramHandler>(std::move(actors));
    return composed(std::move(sides), std::move(tags));
}

Result<std::optional<InboundSides>> build_inbound(const config::InternalInbound& inbound,
                                                  const InboundHandlerMap& built) {
    auto s =
        config::decode_settings<config::settings::InternalChainInboundSettings>(inbound.settings);
    if (!s) return fail(invalid_inbound_settings(inbound.tag, s.error().message));
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    auto actors = find_inbound_actors(built, tags);
    // This return also guards the front() calls below, which are undefined on an empty vector.
    if (actors.empty()) return std::optional<InboundSides>{};
    // A chain has the sides of its first actor, and only those: a [tls, trojan] node listens on
    // TCP alone and a [quic, trojan] one on UDP alone, so the two can share a port number.
    InboundSides sides;
    if (actors.front()->stream())
        sides.stream = std::make_shared<ChainInboundStreamHandler>(actors);
    if (actors.front()->datagram())
        sides.datagram = std::make_shared<ChainInboundDatagramHandler>(std::move(actors));
    return std::optional<InboundSides>{std::move(sides)};
}

}  // namespace vintrel::proxy::chain
