// The builders' contract: what a protocol's `build` entry (proxy/<protocol>/build.h) hands back
// to the managers' protocol tables, the maps of records it builds over, and the helpers it builds
// with. The managers (app/) keep the tables and call the entries; a protocol needs nothing of them.
#pragma once

#include "common/abort_handle.h"
#include "common/error.h"
#include "config/internal_config.h"
#include "config/settings.h"
#include "proxy/mod.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vintrel::proxy {

// ---- Outbounds ------------------------------------------------------------------------------

struct TagHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
using OutboundHandlerMap =
    std::unordered_map<std::string, AnyOutboundHandler, TagHash, std::equal_to<>>;

// What a protocol's constructor makes of one outbound.
struct OutboundSides {
    std::unique_ptr<OutboundStreamHandler> stream;
    std::unique_ptr<OutboundDatagramHandler> datagram;
    // One per background task the constructors started (pool clean-up, health checks).
    std::vector<common::AbortHandle> abort_handles;
};

// What a composed protocol makes of one outbound over the records of its actors, found in `built`
// (find_actors()). Nothing means "not yet": an actor is still missing (or the protocol needs at
// least one actor and has none), and a later sweep tries again. A handler with a task of its own
// (a health check) makes it on the executor the build entry is given, the engine's, and returns
// its abort handle in `sides`; that executor is empty where the manager was built without one.
struct ComposedOutbound {
    OutboundSides sides;
    std::vector<std::string> actor_tags;  // as written in the settings, for the log line
};

// "invalid [<tag>] outbound settings: <cause>", kind other.
IoError invalid_outbound_settings(const std::string& tag, std::string_view cause);
// The records of `tags`, in order; nothing when one of them is not built (yet).
std::optional<std::vector<AnyOutboundHandler>> find_actors(const OutboundHandlerMap& built,
                                                           const std::vector<std::string>& tags);

// What a composed protocol's build starts from: its decoded settings, its actors' tags as written
// and their records, in order.
template <class Settings>
struct ComposedStart {
    Settings settings;
    std::vector<std::string> tags;
    std::vector<AnyOutboundHandler> actors;
};

// A composed protocol with no actors at all: built over none (chain, the multiplexer), or left
// unbuilt, having nothing to pick from (the manager's never-built check says so in the log).
enum class WithoutActors { Build, LeaveUnbuilt };

// The start every composed protocol's build shares: `outbound`'s settings decoded (a failure is
// invalid_outbound_settings()) and the records of the actors they name found in `built`. Nothing:
// not yet, an actor is not built yet (or there are none and `without` leaves it unbuilt).
template <class Settings>
Result<std::optional<ComposedStart<Settings>>> start_composed(
    const config::InternalOutbound& outbound, const OutboundHandlerMap& built,
    WithoutActors without) {
    using Start = std::optional<ComposedStart<Settings>>;
    auto s = config::decode_settings<Settings>(outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    if (s->actors().empty() && without == WithoutActors::LeaveUnbuilt) return Start{};
    std::vector<std::string> tags(s->actors().begin(), s->actors().end());
    auto actors = find_actors(built, tags);
    if (!actors) return Start{};
    return Start{ComposedStart<Settings>{std::move(*s), std::move(tags), std::move(*actors)}};
}

// A composed protocol's finished build: `sides`, built over the actors of `tags`.
inline Result<std::optional<ComposedOutbound>> composed(OutboundSides sides,
                                                        std::vector<std::string> tags) {
    return std::optional<ComposedOutbound>{ComposedOutbound{std::move(sides), std::move(tags)}};
}

// ---- Inbounds -------------------------------------------------------------------------------

using InboundHandlerMap = std::map<std::string, AnyInboundHandler, std::less<>>;

// What a protocol's constructor makes of one inbound.
struct InboundSides {
    std::shared_ptr<const InboundStreamHandler> stream;
    std::shared_ptr<const InboundDatagramHandler> datagram;
};

// The failure of an inbound whose settings message does not decode (or does not hold together):
// "invalid [tag] inbound settings: " and the cause.
IoError invalid_inbound_settings(const std::string& tag, std::string_view cause);

// The handlers found under `tags`, in order; missing tags are left out.
std::vector<AnyInboundHandler> find_inbound_actors(const InboundHandlerMap& built,
                                                   const std::vector<std::string>& tags);

// The local proxy inbounds (HTTP, SOCKS5) have no authentication: bound to anything but a
// loopback address they serve whoever can reach them, which deserves a warning at start.
void warn_if_open_to_others(const config::InternalInbound& inbound, std::string_view protocol_name);

}  // namespace vintrel::proxy
