#include "proxy/failover/build.h"

#include "config/settings.h"
#include "proxy/failover/outbound.h"

namespace vintrel::proxy::failover {

Result<std::optional<ComposedOutbound>> build_outbound(
    const config::InternalOutbound& outbound, const common::SharedNameResolver& dns,
    const OutboundHandlerMap& built, const boost::asio::any_io_executor& executor) {
    auto s = config::decode_settings<config::settings::InternalFailOverOutboundSettings>(
        outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    // Nothing to fail over between: left unbuilt (the manager's never-built check has said so).
    if (s->actors().empty()) return std::optional<ComposedOutbound>{};
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    auto actors = find_actors(built, tags);
    if (!actors) return std::optional<ComposedOutbound>{};
    std::optional<AnyOutboundHandler> last_resort;
    if (!s->last_resort().empty()) {
        auto it = built.find(s->last_resort());
        if (it == built.end()) return std::optional<ComposedOutbound>{};
        last_resort = it->second;
    }
    FailOverSettings settings;
    settings.fail_timeout = s->fail_timeout();
    settings.health_check = s->health_check();
    settings.check_interval = s->check_interval();
    settings.failover = s->failover();
    settings.fallback_cache = s->fallback_cache();
    settings.cache_size = s->cache_size();
    settings.cache_timeout = s->cache_timeout();
    settings.health_check_timeout = s->health_check_timeout();
    settings.health_check_delay = s->health_check_delay();
    settings.health_check_active = s->health_check_active();

    auto stream = new_failover_stream_handler(*actors, settings, last_resort, dns, executor);
    if (!stream) return fail(invalid_outbound_settings(outbound.tag, stream.error().message));
    auto datagram =
        new_failover_datagram_handler(std::move(*actors), settings, last_resort, dns, executor);
    if (!datagram) {
        for (const auto& h : stream->second) h.abort();
        return fail(invalid_outbound_settings(outbound.tag, datagram.error().message));
    }
    ComposedOutbound composed;
    composed.sides.stream = std::move(stream->first);
    composed.sides.datagram = std::move(datagram->first);
    for (auto* handles : {&stream->second, &datagram->second})
        for (auto& h : *handles) composed.sides.abort_handles.push_back(std::move(h));
    composed.actor_tags = std::move(tags);
    return std::optional<ComposedOutbound>{std::move(composed)};
}

}  // namespace vintrel::proxy::failover
