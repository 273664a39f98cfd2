/*
 * Turns a failover outbound's configuration into two handlers, one for streams and one for
 * datagrams, over the same actors and settings. A call ends in one of three ways: an error, an
 * empty optional when something it refers to is not in the table yet, or the composed outbound.
 * Each handler comes with its own abort handles, which are gathered into one list on the result.
 */
#include "proxy/failover/build.h"

#include "config/settings.h"
#include "proxy/failover/outbound.h"

namespace vintrel::proxy::failover {

Result<std::optional<ComposedOutbound>> build_outbound(
    const config::InternalOutbound& outbound, const common::SharedNameResolver& dns,
    const OutboundHandlerMap& built, const boost::asio::any_io_executor& executor) {
    auto start = start_composed<config::settings::InternalFailOverOutboundSettings>(
        outbound, built, WithoutActors::LeaveUnbuilt);
    if (!start) return fail(std::move(start.error()));
    if (!*start) return std::optional<ComposedOutbound>{};
    auto& [s, tags, actors] = **start;
    std::optional<AnyOutboundHandler> last_resort;
    if (!s.last_resort().empty()) {
        auto it = built.find(s.last_resort());
        // A last resort missing from the table gives the empty result and not an error, so the
        // caller can tell it from bad settings.
        if (it == built.end()) return std::optional<ComposedOutbound>{};
        last_resort = it->second;
    }
    FailOverSettings settings;
    settings.fail_timeout = s.fail_timeout();
    settings.health_check = s.health_check();
    settings.check_interval = s.check_interval();
    settings.failover = s.failover();
    settings.fallback_cache = s.fallback_cache();
    settings.cache_size = s.cache_size();
    settings.cache_timeout = s.cache_timeout();
    settings.health_check_timeout = s.health_check_timeout();
    settings.health_check_delay = s.health_check_delay();
    settings.health_check_active = s.health_check_active();

    // The actors are passed without a move here because the datagram handler needs the same list;
    // only the last use gives it away.
    auto stream = new_failover_handler<FailOverOutboundStreamHandler>(actors, settings, last_resort,
                                                                      dns, executor);
    if (!stream) return fail(invalid_outbound_settings(outbound.tag, stream.error().message));
    auto datagram = new_failover_handler<FailOverOutboundDatagramHandler>(
        std::move(actors), settings, last_resort, dns, executor);
    if (!datagram) {
        // The stream handler already exists, and a health check loop ends only through its abort
        // handle, so the handles are triggered before the handler is dropped.
        for (const auto& h : stream->second) h.abort();
        return fail(invalid_outbound_settings(outbound.tag, datagram.error().message));
    }
    OutboundSides sides;
    sides.stream = std::move(stream->first);
    sides.datagram = std::move(datagram->first);
    for (auto* handles : {&stream->second, &datagram->second})
        for (auto& h : *handles) sides.abort_handles.push_back(std::move(h));
    return composed(std::move(sides), std::move(tags));
}

}  // namespace vintrel::proxy::failover
