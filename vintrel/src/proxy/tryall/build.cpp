#include "proxy/tryall/build.h"

#include "config/settings.h"
#include "proxy/tryall/outbound.h"

namespace vintrel::proxy::tryall {

Result<std::optional<ComposedOutbound>> build_outbound(const config::InternalOutbound& outbound,
                                                       const common::SharedNameResolver& dns,
                                                       const OutboundHandlerMap& built,
                                                       const boost::asio::any_io_executor&) {
    auto s = config::decode_settings<config::settings::InternalTryAllOutboundSettings>(
        outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // Nothing to race: left unbuilt (the manager's never-built check has said so in the log).
    if (s->actors().empty()) return std::optional<ComposedOutbound>{};
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    auto actors = find_actors(built, tags);
    if (!actors) return std::optional<ComposedOutbound>{};
    ComposedOutbound composed;
    composed.sides.stream =
        std::make_unique<TryAllOutboundStreamHandler>(*actors, dns, s->delay_base());
    composed.sides.datagram =
        std::make_unique<TryAllOutboundDatagramHandler>(std::move(*actors), dns, s->delay_base());
    composed.actor_tags = std::move(tags);
    return std::optional<ComposedOutbound>{std::move(composed)};
}

}  // namespace vintrel::proxy::tryall
