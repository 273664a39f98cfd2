/*
 * Helpers for building handlers: settings errors worded alike, lookups of already built actors by
 * tag, and a start-up warning for inbounds without authentication. The two lookups treat a missing
 * tag differently: the outbound one gives up as a whole, the inbound one carries on.
 */
#include "proxy/builder.h"

#include "common/ip_literal.h"
#include "common/log.h"

#include <fmt/format.h>

namespace vintrel::proxy {

IoError invalid_outbound_settings(const std::string& tag, std::string_view cause) {
    return IoError::other(fmt::format("invalid [{}] outbound settings: {}", tag, cause));
}

std::optional<std::vector<AnyOutboundHandler>> find_actors(const OutboundHandlerMap& built,
                                                           const std::vector<std::string>& tags) {
    std::vector<AnyOutboundHandler> out;
    out.reserve(tags.size());
    for (const auto& t : tags) {
        auto it = built.find(t);
        // One missing tag voids the whole result; start_composed() passes that on as "not yet", so
        // no handler is built over part of its actors.
        if (it == built.end()) return std::nullopt;
        out.push_back(it->second);
    }
    return out;
}

IoError invalid_inbound_settings(const std::string& tag, std::string_view cause) {
    return IoError::other(fmt::format("invalid [{}] inbound settings: {}", tag, cause));
}

std::vector<AnyInboundHandler> find_inbound_actors(const InboundHandlerMap& built,
                                                   const std::vector<std::string>& tags) {
    std::vector<AnyInboundHandler> out;
    for (const auto& t : tags) {
        auto it = built.find(t);
        // The result may be shorter than `tags`, even empty, so positions need not match.
        if (it != built.end()) out.push_back(it->second);
    }
    return out;
}

void warn_if_open_to_others(const config::InternalInbound& inbound,
                            std::string_view protocol_name) {
    if (inbound.port == 0) return;  // only an actor of a composite: it listens nowhere itself
    auto literal = common::parse_ip_literal(inbound.address);
    if (!literal) return;  // the listener refuses it anyway
    auto ip = *literal;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_loopback()) return;
    // Logged as the inbound manager, which builds the inbounds and always gave this warning.
    VLOG_WARN(
        "vintrel::app::inbound::manager",
        "[{}] {} inbound on {} has no authentication: it serves anyone who can reach that address",
        inbound.tag, protocol_name, inbound.address);
}

}  // namespace vintrel::proxy
