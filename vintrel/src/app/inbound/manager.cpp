/*
 * Turns the configured inbounds into handlers, then into listeners, and later into the runners
 * that serve them. new_inbound_manager builds plain handlers first, because composites look theirs
 * up by tag in the same map, and only then pairs handlers with addresses. The manager it returns
 * is what network_runners and cat_runner read, so it must be built before either is called. Errors
 * pass up unchanged, and the first one ends the call.
 */
#include "app/inbound/manager.h"

#include "app/inbound/cat_listener.h"
#include "app/protocol_table.h"
#include "common/log.h"
#include "proxy/amux/build.h"
#include "proxy/chain/build.h"
#include "proxy/http/inbound.h"
#include "proxy/quic/build.h"
#include "proxy/shadowsocks/build.h"
#include "proxy/socks/build.h"
#include "proxy/tls/build.h"
#include "proxy/trojan/build.h"
#include "proxy/ws/build.h"

namespace vintrel::app {

namespace {

Result<InboundSides> build_http(const config::InternalInbound& inbound) {
    warn_if_open_to_others(inbound, "HTTP");
    return InboundSides{std::make_shared<proxy::http::HttpInboundStreamHandler>(), nullptr};
}

}  // namespace

// ---- The protocol registry: one line per protocol -------------------------------------------

const InboundProtocols& inbound_protocols() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for callers.
    static const InboundProtocols table = {
        .plain =
            {
                {"http", build_http},
                {"quic", proxy::quic::build_inbound},
                {"shadowsocks", proxy::shadowsocks::build_inbound},
                {"socks", proxy::socks::build_inbound},
                {"tls", proxy::tls::build_inbound},
                {"trojan", proxy::trojan::build_inbound},
                {"ws", proxy::ws::build_inbound},
            },
        .composite =
            {
                {"amux", proxy::amux::build_inbound},
                {"chain", proxy::chain::build_inbound},
            },
    };
    return table;
}

// ---------------------------------------------------------------------------------------------

namespace {

proxy::AnyInboundHandler make_record(const std::string& tag, InboundSides sides) {
    return std::make_shared<const proxy::InboundHandler>(tag, std::move(sides.stream),
                                                         std::move(sides.datagram));
}

}  // namespace

Result<std::unique_ptr<InboundManager>> new_inbound_manager(
    const std::vector<config::InternalInbound>& inbounds, std::shared_ptr<Dispatcher> dispatcher,
    std::shared_ptr<NatManager> nat_manager, const InboundProtocols& protocols) {
    InboundHandlerMap handlers;
    for (const auto& ib : inbounds) {
        const auto* protocol = find_protocol(protocols.plain, ib.protocol);
        // Composite protocols, cat and unknown names all fall through here without an error.
        if (!protocol) continue;
        auto sides = protocol->build(ib);
        if (!sides) return fail(std::move(sides.error()));
        // With a duplicate tag, the later inbound's handler replaces the earlier one.
        handlers.insert_or_assign(ib.tag, make_record(ib.tag, std::move(*sides)));
    }
    // Every sweep rebuilds each composite from what exists at that moment, so a chain of forward
    // references resolves one link per sweep.
    for (int sweep = 0; sweep < 4; ++sweep) {
        for (const auto& ib : inbounds) {
            const auto* protocol = find_protocol(protocols.composite, ib.protocol);
            if (!protocol) continue;
            auto sides = protocol->build(ib, handlers);
            if (!sides) return fail(std::move(sides.error()));
            // The outer result carries failure, the inner optional "not in this sweep". If A needs
            // B, B needs C, C needs D and they are listed in that order, with D ready at once,
            // sweep 1 adds D, sweep 2 C, sweep 3 B and sweep 4 A.
            if (*sides) handlers.insert_or_assign(ib.tag, make_record(ib.tag, std::move(**sides)));
        }
    }
    auto manager = std::make_unique<InboundManager>();
    for (const auto& ib : inbounds) {
        if (ib.protocol == "cat") {
            // Needs neither a handler nor a port, hence the branch before both checks. A second
            // cat inbound replaces the first.
            manager->cat_listener = CatInboundListener{ib, dispatcher, nat_manager};
            continue;
        }
        auto it = handlers.find(ib.tag);
        // An inbound with port 0 gets no listener, yet its handler was already available to
        // composites.
        if (ib.port == 0 || it == handlers.end()) continue;
        manager->network_listeners.insert_or_assign(
            ib.tag, NetworkInboundListener{ib.address, static_cast<std::uint16_t>(ib.port & 0xFFFF),
                                           it->second, dispatcher, nat_manager});
    }
    return manager;
}

Result<Runners> network_runners(InboundManager& manager) {
    Runners out;
    // Goes in tag order, not configuration order. Sockets are bound during this loop, and one
    // listener may add both a tcp and a udp runner.
    for (const auto& [tag, listener] : manager.network_listeners) {
        auto runners = listen_network_inbound(listener);
        if (!runners) return fail(std::move(runners.error()));
        for (auto& r : *runners) out.push_back(std::move(r));
    }
    return out;
}

Result<Runner> cat_runner(InboundManager& manager) {
    if (!manager.cat_listener) return fail_other("no cat inbound");
    // Bad cat settings surface here, not when the manager is built.
    return start_cat_listener(*manager.cat_listener);
}

}  // namespace vintrel::app
