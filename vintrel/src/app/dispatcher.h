// Where inbounds and outbounds meet: every stream and datagram session is routed here, connected
// through the chosen outbound and (for streams) relayed both ways.
#pragma once

#include "app/dns_client.h"
#include "app/router.h"
#include "app/stat_manager.h"
#include "common/locked.h"
#include "common/turns.h"
#include "proxy/mod.h"
#include "session.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vintrel::app {

class OutboundManager;
using SharedOutboundManager = common::SharedLocked<OutboundManager>;

// The engine options the dispatcher reads, fixed when it is built.
struct DispatcherSettings {
    bool domain_sniffing = false;
    bool enable_stats = false;
    std::size_t link_buffer_size = 2 * 1024;  // bytes per relay direction
    std::chrono::steady_clock::duration uplink_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration downlink_timeout = std::chrono::seconds(10);
    bool log_no_color = false;
    // The whole outbound set-up of a session (connect and every handshake); none: unbounded.
    std::optional<std::chrono::steady_clock::duration> handshake_timeout = std::chrono::seconds(60);

    static DispatcherSettings from_options();
};

class Dispatcher final : public DatagramDispatcher {
public:
    Dispatcher(SharedOutboundManager outbound_manager, SharedRouter router,
               SharedDnsClient dns_client, SharedStatManager stat_manager,
               DispatcherSettings settings = DispatcherSettings::from_options());

    // Routes, connects and relays one stream session; every failure is logged and ends only this
    // session (its streams are dropped). The stream's new tunnel is the accepted connection's; a
    // stream born inside the engine has none, and its new tunnel begins here.
    Task<void> dispatch_stream(Session session, ProxyStreamPtr stream);
    // Routes one datagram session and returns the outbound datagram its handler builds.
    Task<Result<proxy::OutboundDatagramPtr>> dispatch_datagram(Session session) override;

    const SharedOutboundManager outbound_manager;
    const SharedRouter router;
    const SharedDnsClient dns_client;
    const SharedStatManager stat_manager;

private:
    Task<std::optional<std::string>> choose_route(const Session& session);
    Task<proxy::AnyOutboundHandler> find_handler(const std::string& tag);

    DispatcherSettings settings_;
};

std::shared_ptr<Dispatcher> new_dispatcher(SharedOutboundManager outbound_manager,
                                           SharedRouter router, SharedDnsClient dns_client,
                                           SharedStatManager stat_manager);

// The one INFO line of a session that reached its outbound: "[client] [network] [inbound]
// [outbound] [<n>ms or failed] [destination]", the network word and the tag coloured unless
// `no_color`.
std::string session_line(const Session& session, const std::string& outbound_tag,
                         const proxy::LogColor& color, std::optional<std::uint64_t> handshake_ms,
                         bool no_color);
void describe_session(const Session& session, const std::string& outbound_tag,
                      const proxy::LogColor& color, std::optional<std::uint64_t> handshake_ms,
                      bool no_color);

}  // namespace vintrel::app
