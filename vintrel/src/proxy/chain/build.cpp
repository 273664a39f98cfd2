#include "proxy/chain/build.h"

#include "config/settings.h"
#include "proxy/chain/inbound.h"
#include "proxy/chain/outbound.h"

namespace vintrel::proxy::chain {

Result<std::optional<app::ComposedOutbound>> build_outbound(const config::InternalOutbound& outbound,
                                                            const app::SharedDnsClient&,
                                                            const app::OutboundHandlerMap& built,
                                                            const boost::asio::any_io_executor&) {
    auto s = config::decode_settings<config::settings::InternalChainOutboundSettings>(outbound.settings);
    if (!s) return fail(app::invalid_outbound_settings(outbound.tag, s.error().message));
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    auto actors = app::find_actors(built, tags);
    if (!actors) return std::optional<app::ComposedOutbound>{};
    app::ComposedOutbound composed;
    composed.sides.stream = std::make_unique<ChainOutboundStreamHandler>(*actors);
    composed.sides.datagram = std::make_unique<ChainOutboundDatagramHandler>(std::move(*actors));
    composed.actor_tags = std::move(tags);
    return std::optional<app::ComposedOutbound>{std::move(composed)};
}

Result<std::optional<app::InboundSides>> build_inbound(const config::InternalInbound& inbound,
                                                       const app::InboundHandlerMap& built) {
    auto s =
        config::decode_settings<config::settings::InternalChainInboundSettings>(inbound.settings);
    if (!s) return fail(std::move(s.error()));
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    auto actors = app::find_inbound_actors(built, tags);
    if (actors.size() != tags.size()) return std::optional<app::InboundSides>{};
    return std::optional<app::InboundSides>{
        app::InboundSides{std::make_shared<ChainInboundStreamHandler>(actors),
                          std::make_shared<ChainInboundDatagramHandler>(actors)}};
}

}  // namespace vintrel::proxy::chain
