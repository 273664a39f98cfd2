/*
 * Turns the configured outbounds into handler records keyed by tag and installs them in an
 * OutboundManager. Plain protocols are built first, since composed ones look up other handlers in
 * the map being filled and are therefore swept repeatedly. The map, the default tag and the abort
 * handles travel together in a BuiltOutbounds until the build is complete. A failed build aborts
 * the tasks collected so far, and a failed reload leaves the running manager as it was; a
 * successful one replaces the old set in a single step.
 */
#include "app/outbound/manager.h"

#include "app/protocol_table.h"
#include "common/log.h"
#include "config/settings.h"
#include "proxy/direct/datagram.h"
#include "proxy/direct/stream.h"
#include "proxy/drop/datagram.h"
#include "proxy/drop/stream.h"
#include "proxy/shadowsocks/build.h"
#include "proxy/socks/build.h"
#include "proxy/amux/build.h"
#include "proxy/chain/build.h"
#include "proxy/failover/build.h"
#include "proxy/obfs/build.h"
#include "proxy/quic/build.h"
#include "proxy/redirect/build.h"
#include "proxy/static/build.h"
#include "proxy/tls/build.h"
#include "proxy/trojan/build.h"
#include "proxy/tryall/build.h"
#include "proxy/vmess/build.h"
#include "proxy/ws/build.h"

#include <fmt/format.h>

namespace vintrel::app {

namespace {

constexpr const char* kTarget = "vintrel::app::outbound::manager";

constexpr proxy::LogColor kRed{1};
constexpr proxy::LogColor kGreen{2};
constexpr proxy::LogColor kMagenta{5};

// Neither this builder nor build_drop reads the settings or the DNS client, so both succeed for
// any configuration. The empty third member leaves them without abort handles.
Result<OutboundSides> build_direct(const config::InternalOutbound&, const SharedDnsClient&) {
    return OutboundSides{std::make_unique<proxy::direct::DirectOutboundStreamHandler>(),
                         std::make_unique<proxy::direct::DirectOutboundDatagramHandler>(),
                         {}};
}

Result<OutboundSides> build_drop(const config::InternalOutbound&, const SharedDnsClient&) {
    return OutboundSides{std::make_unique<proxy::drop::DropOutboundStreamHandler>(),
                         std::make_unique<proxy::drop::DropOutboundDatagramHandler>(),
                         {}};
}

// Try-all, static and failover have nothing to pick or race without actors; they are left
// unbuilt. Undecodable settings are not this check's to report: the build does.
template <class Settings>
std::optional<std::string> without_actors(const config::InternalOutbound& outbound) {
    auto s = config::decode_settings<Settings>(outbound.settings);
    if (s && s->actors().empty()) return "no actors";
    return std::nullopt;
}

}  // namespace

// ---- The protocol registry: one line per protocol -------------------------------------------

const OutboundProtocols& outbound_protocols() {
    // Built on first use and shared by reference from then on. The list an entry is in decides its
    // phase: plain builders get the outbound and the DNS client, composed ones also the handler
    // map and the executor. Composed entries without a third member, amux and chain, have no
    // never_built check and are always tried in the sweeps.
    static const OutboundProtocols table = {
        .plain =
            {
                {"direct", build_direct, kGreen},
                {"drop", build_drop, kRed},
                {"obfs", proxy::obfs::build_outbound, kMagenta},
                {"quic", proxy::quic::build_outbound, kMagenta},
                {"redirect", proxy::redirect::build_outbound, kMagenta},
                {"shadowsocks", proxy::shadowsocks::build_outbound, kMagenta},
                {"socks", proxy::socks::build_outbound, kMagenta},
                {"tls", proxy::tls::build_outbound, kMagenta},
                {"trojan", proxy::trojan::build_outbound, kMagenta},
                {"vmess", proxy::vmess::build_outbound, kMagenta},
                {"ws", proxy::ws::build_outbound, kMagenta},
            },
        .composed =
            {
                {"amux", proxy::amux::build_outbound},
                {"chain", proxy::chain::build_outbound},
                {"failover", proxy::failover::build_outbound,
                 without_actors<config::settings::InternalFailOverOutboundSettings>},
                {"static", proxy::static_::build_outbound,
                 without_actors<config::settings::InternalStaticOutboundSettings>},
                {"tryall", proxy::tryall::build_outbound,
                 without_actors<config::settings::InternalTryAllOutboundSettings>},
            },
    };
    return table;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Appends to `to`, so handles gathered from earlier outbounds stay in the list, and empties `from`
// so that no moved-from handles remain there.
void move_handles(std::vector<common::AbortHandle>& from, std::vector<common::AbortHandle>& to) {
    for (auto& h : from) to.push_back(std::move(h));
    from.clear();
}

// A record built in phase 1 of this pass, for sharing it with later outbounds of identical
// protocol and settings.
struct BuiltPlain {
    // The pointers refer to strings inside the configuration vector. They hold because the vector
    // is const and outlives the load_plain call that owns these entries.
    const std::string* tag;
    proxy::AnyOutboundHandler record;
    const std::string* protocol;
    const std::string* settings;
};

// Phase 1. On failure the map and `abort_handles` keep what was built before the failing outbound;
// the caller has to abort those tasks.
Result<void> load_plain(const std::vector<config::InternalOutbound>& outbounds,
                        const SharedDnsClient& dns, OutboundHandlerMap& handlers,
                        std::optional<std::string>& default_tag,
                        std::vector<common::AbortHandle>& abort_handles,
                        const OutboundProtocols& protocols) {
    std::vector<BuiltPlain> built;
    for (const auto& ob : outbounds) {
        // Makes repeated passes harmless, and means that of two outbounds with the same tag the
        // first one built is kept.
        if (handlers.contains(ob.tag)) continue;
        if (!default_tag) {
            // Chosen before the protocol is looked up, so the first outbound of the configuration
            // becomes the default even when it is a composed one whose record does not exist yet.
            default_tag = ob.tag;
            VLOG_DEBUG(kTarget, "default handler [{}]", ob.tag);
        }
        // Both protocol and settings must match exactly. Only records built during this call are
        // candidates, not those already in the map from an earlier pass.
        auto same = std::find_if(built.begin(), built.end(), [&](const BuiltPlain& b) {
            return *b.protocol == ob.protocol && *b.settings == ob.settings;
        });
        if (same != built.end()) {
            // Shares the record instead of building a second one, so no new abort handles arise.
            // With two "direct" outbounds "a" and "b" of equal settings, the map's entry "b"
            // points to a record whose own tag is "a".
            handlers.emplace(ob.tag, same->record);
            VLOG_TRACE(kTarget, "add handler [{}] cloned from [{}]", ob.tag, *same->tag);
            continue;
        }
        const auto* protocol = find_protocol(protocols.plain, ob.protocol);
        // Composed outbounds end up here and are left to load_composed. A protocol found in
        // neither table gets no handler, and that is not reported as an error.
        if (!protocol) continue;
        auto sides = protocol->build(ob, dns);
        if (!sides) return fail(std::move(sides.error()));
        auto record = std::make_shared<const proxy::OutboundHandler>(
            ob.tag, protocol->color, std::move(sides->stream), std::move(sides->datagram));
        // Handed over before the next outbound is tried, so that if a later one fails the caller
        // can still abort this handler's tasks.
        move_handles(sides->abort_handles, abort_handles);
        // Copies `record`, which the emplace below moves from; the two must stay in this order.
        built.push_back({&ob.tag, record, &ob.protocol, &ob.settings});
        VLOG_TRACE(kTarget, "add handler [{}]", ob.tag);
        handlers.emplace(ob.tag, std::move(record));
    }
    return {};
}

// Phase 2, run once the plain records are in `handlers`. A sweep sees what it has itself added, so
// order affects only the number of sweeps: if C needs B, B needs a plain A, and C is listed before
// B, sweep 0 passes over C and builds B, and sweep 1 builds C.
Result<void> load_composed(const std::vector<config::InternalOutbound>& outbounds,
                           const SharedDnsClient& dns, OutboundHandlerMap& handlers,
                           std::vector<common::AbortHandle>& abort_handles,
                           const boost::asio::any_io_executor& executor,
                           const OutboundProtocols& protocols,
                           const std::vector<bool>& never_built) {
    // A nesting of composed outbounds resolves one level per sweep, in any configuration order.
    for (int sweep = 0; sweep < 8; ++sweep) {
        for (std::size_t i = 0; i < outbounds.size(); ++i) {
            const auto& ob = outbounds[i];
            // `never_built` runs parallel to `outbounds` by index. A shorter or empty vector is
            // accepted, and the outbounds beyond its end count as buildable.
            if (handlers.contains(ob.tag) || (i < never_built.size() && never_built[i])) continue;
            const auto* protocol = find_protocol(protocols.composed, ob.protocol);
            if (!protocol) continue;
            auto composed = protocol->build(ob, dns, handlers, executor);
            if (!composed) return fail(std::move(composed.error()));
            // An empty result is not a failure: the outbound stays out of the map and is tried
            // again in the next sweep. One still empty after the last sweep simply has no handler.
            if (!*composed) continue;
            auto& c = **composed;
            auto record = std::make_shared<const proxy::OutboundHandler>(
                ob.tag, kMagenta, std::move(c.sides.stream), std::move(c.sides.datagram));
            move_handles(c.sides.abort_handles, abort_handles);
            handlers.emplace(ob.tag, std::move(record));
            VLOG_TRACE(kTarget, "added handler [{}] with actors: {}", ob.tag,
                       fmt::join(c.actor_tags, ","));
        }
    }
    return {};
}

using Loaded = BuiltOutbounds;

// Marks the composed outbounds that can never be built, each with one WARN, so that the sweeps
// pass over them.
std::vector<bool> find_never_built(const std::vector<config::InternalOutbound>& outbounds,
                                   const OutboundProtocols& protocols) {
    // One flag per outbound, in configuration order. Callers compute this once ahead of their
    // passes, which keeps each warning from being repeated on every pass.
    std::vector<bool> never(outbounds.size(), false);
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
        const auto* protocol = find_protocol(protocols.composed, outbounds[i].protocol);
        if (!protocol || !protocol->never_built) continue;
        if (auto why = protocol->never_built(outbounds[i])) {
            never[i] = true;
            VLOG_WARN(kTarget, "outbound [{}] left unbuilt: {}", outbounds[i].tag, *why);
        }
    }
    return never;
}

// Later passes find the plain tags already in the map, so in effect they only add composed sweeps,
// up to 4 x 8 = 32 in all.
Result<Loaded> load_all(const std::vector<config::InternalOutbound>& outbounds,
                        const SharedDnsClient& dns, const boost::asio::any_io_executor& executor,
                        const OutboundProtocols& protocols) {
    Loaded l;
    const auto never_built = find_never_built(outbounds, protocols);
    for (int pass = 0; pass < 4; ++pass) {
        if (auto r = load_outbounds(outbounds, dns, l.handlers, l.default_tag, l.abort_handles,
                                    executor, protocols, never_built);
            !r) {
            discard_outbounds(l);
            return fail(std::move(r.error()));
        }
    }
    return l;
}

}  // namespace

IoError no_outbound_error() {
    return IoError::other("no outbound in the configuration");
}

// Null when the tag has no record, which can also happen for a configured outbound that was left
// unbuilt. The caller gets its own reference, so the record survives a reload that replaces the
// map.
proxy::AnyOutboundHandler OutboundManager::get_handler(std::string_view tag) const {
    auto it = handlers_.find(tag);
    return it == handlers_.end() ? nullptr : it->second;
}

void OutboundManager::abort_tasks() const {
    for (const auto& h : abort_handles_) h.abort();
}

// One pass of both phases. On failure the output arguments stay partly filled and nothing is
// aborted here; load_all does that.
Result<void> load_outbounds(const std::vector<config::InternalOutbound>& outbounds,
                            const SharedDnsClient& dns, OutboundHandlerMap& handlers,
                            std::optional<std::string>& default_tag,
                            std::vector<common::AbortHandle>& abort_handles,
                            const boost::asio::any_io_executor& executor,
                            const OutboundProtocols& protocols,
                            const std::vector<bool>& never_built) {
    if (auto r = load_plain(outbounds, dns, handlers, default_tag, abort_handles, protocols); !r)
        return r;
    return load_composed(outbounds, dns, handlers, abort_handles, executor, protocols, never_built);
}

// Needs no manager, so the plain handlers can be made before one is involved. The result still has
// to go through build_composed_outbounds before it is applied.
Result<BuiltOutbounds> build_plain_outbounds(const std::vector<config::InternalOutbound>& outbounds,
                                             const SharedDnsClient& dns,
                                             const OutboundProtocols& protocols) {
    BuiltOutbounds built;
    if (auto r = load_plain(outbounds, dns, built.handlers, built.default_tag, built.abort_handles,
                            protocols);
        !r) {
        discard_outbounds(built);
        return fail(std::move(r.error()));
    }
    return built;
}

// Takes only the executor from `manager` and changes nothing in it. On a build error the tasks in
// `built` have been aborted, so the caller must drop it rather than apply it.
Result<void> build_composed_outbounds(const OutboundManager& manager,
                                      const std::vector<config::InternalOutbound>& outbounds,
                                      const SharedDnsClient& dns, BuiltOutbounds& built,
                                      const OutboundProtocols& protocols) {
    // The plain records are all there after one pass, so the passes of load_all come down to the
    // composed sweeps.
    const auto never_built = find_never_built(outbounds, protocols);
    for (int pass = 0; pass < 4; ++pass) {
        if (auto r = load_composed(outbounds, dns, built.handlers, built.abort_handles,
                                   manager.executor_, protocols, never_built);
            !r) {
            discard_outbounds(built);
            return fail(std::move(r.error()));
        }
    }
    // No discard is needed here: abort handles are collected only together with a map entry, so an
    // empty map has no tasks behind it.
    if (built.handlers.empty()) return fail(no_outbound_error());
    return {};
}

void discard_outbounds(BuiltOutbounds& built) {
    // Tasks of handlers built before a failure have no owner left.
    for (const auto& h : built.abort_handles) h.abort();
}

// Takes no lock itself. The old tasks are aborted first because the last assignment overwrites the
// handles needed to reach them. The manager's executor is kept.
void apply_outbounds(OutboundManager& manager, BuiltOutbounds built) {
    manager.abort_tasks();
    manager.handlers_ = std::move(built.handlers);
    manager.default_tag_ = std::move(built.default_tag);
    manager.abort_handles_ = std::move(built.abort_handles);
}

// Everything is built before the manager is touched, so an error leaves its handlers and tasks in
// place. Until apply_outbounds runs, tasks of the new handlers can exist alongside the old ones.
Result<void> reload_outbounds(OutboundManager& manager,
                              const std::vector<config::InternalOutbound>& outbounds,
                              const SharedDnsClient& dns, const OutboundProtocols& protocols) {
    auto built = build_plain_outbounds(outbounds, dns, protocols);
    if (!built) return fail(std::move(built.error()));
    if (auto r = build_composed_outbounds(manager, outbounds, dns, *built, protocols); !r) return r;
    apply_outbounds(manager, std::move(*built));
    return {};
}

// Unlike a reload, this accepts an empty set of handlers: the check for that is in
// build_composed_outbounds, which is not on this path.
Result<SharedOutboundManager> new_outbound_manager(
    const std::vector<config::InternalOutbound>& outbounds, const SharedDnsClient& dns,
    const OutboundProtocols& protocols, const boost::asio::any_io_executor& executor) {
    auto loaded = load_all(outbounds, dns, executor, protocols);
    if (!loaded) return fail(std::move(loaded.error()));
    return common::make_locked<OutboundManager>(std::move(loaded->handlers),
                                                std::move(loaded->default_tag),
                                                std::move(loaded->abort_handles), executor);
}

}  // namespace vintrel::app
