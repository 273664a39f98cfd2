/*
 * Takes one session at a time from an inbound, picks an outbound tag for it, fetches the handler
 * of that tag and has the outbound set up. Streams and datagrams share routing and handler lookup,
 * then part: a stream is relayed here until it ends, while a datagram is handed back for the
 * caller to drive. The session record travels along and is changed on the way, its destination by
 * sniffing and its outbound tag by routing, so later steps and log lines see the updated values.
 * The outbound manager is shared with other tasks and is read only under its shared lock.
 */
#include "app/dispatcher.h"

#include "app/logger.h"
#include "app/outbound/manager.h"
#include "common/relay.h"
#include "common/sniff.h"
#include "common/turns.h"
#include "config/text.h"
#include "option/option.h"
#include "proxy/outbound_setup.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace vintrel::app {

namespace {

constexpr const char* kTarget = "vintrel::app::dispatcher";
using Clock = std::chrono::steady_clock;

// A name the client sent, fit for a log line: its control bytes written as \xNN.
using config::printable;

// Whole milliseconds since `since`, rounded down: 1.9 ms gives 1. The clock is steady, so the
// difference cannot be negative and the cast to unsigned keeps its value.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string dest_text(const Session& s) {
    return format_socks_addr(s.destination);
}

// A stream born inside the engine (one of a multiplexed or QUIC connection's, the standard
// input), with the new tunnel the dispatcher begins for it.
class EngineBornStream final : public ForwardingStream {
public:
    EngineBornStream(ProxyStreamPtr inner, const boost::asio::any_io_executor& ex)
        : ForwardingStream(std::move(inner)), new_tunnel_(ex) {}
    // Never null, which is what dispatch_stream tests for. The pointer is into this object and
    // must not outlive the stream.
    common::NewTunnel* new_tunnel() override { return &new_tunnel_; }

private:
    common::NewTunnel new_tunnel_;
};

}  // namespace

// Reads the options once; a dispatcher keeps the values it was built with even if an option
// changes later.
DispatcherSettings DispatcherSettings::from_options() {
    DispatcherSettings s;
    s.domain_sniffing = option::domain_sniffing();
    s.enable_stats = option::enable_stats();
    // The option counts KiB and the setting bytes: 2 becomes 2048.
    s.link_buffer_size = option::link_buffer_size() * 1024;
    s.uplink_timeout = std::chrono::seconds(option::tcp_uplink_timeout());
    s.downlink_timeout = std::chrono::seconds(option::tcp_downlink_timeout());
    s.log_no_color = option::log_no_color();
    s.handshake_timeout = option::handshake_timeout();
    return s;
}

Dispatcher::Dispatcher(SharedOutboundManager om, SharedRouter r, SharedDnsClient dns,
                       SharedStatManager stats, DispatcherSettings settings)
    : outbound_manager(std::move(om)),
      router(std::move(r)),
      dns_client(std::move(dns)),
      stat_manager(std::move(stats)),
      settings_(settings) {}

// Passes no settings, so the constructor's default argument reads the engine options at the moment
// of this call.
std::shared_ptr<Dispatcher> new_dispatcher(SharedOutboundManager om, SharedRouter r,
                                           SharedDnsClient dns, SharedStatManager stats) {
    return std::make_shared<Dispatcher>(std::move(om), std::move(r), std::move(dns),
                                        std::move(stats));
}

std::string session_line(const Session& s, const std::string& tag, const proxy::LogColor& color,
                         std::optional<std::uint64_t> ms, bool no_color) {
    // A forwarded source, when present, stands in for the peer's address. Only the IP is shown,
    // without the port.
    const auto client = s.forwarded_source ? *s.forwarded_source : s.source.ip;
    std::string net(network_name(s.network));
    std::string out_tag = tag;
    if (!no_color) {
        // Each colour code is closed by a reset, so it does not run into the brackets or the next
        // field. TCP is blue (34), any other network yellow (33).
        net = fmt::format("\x1b[{}m{}\x1b[0m", s.network == Network::Tcp ? 34 : 33, net);
        out_tag = fmt::format("\x1b[{}m{}\x1b[0m", color.ansi_code(), out_tag);
    }
    // A missing time is what marks a failure: 12 gives "12ms", nullopt gives "failed".
    return fmt::format("[{}] [{}] [{}] [{}] [{}] [{}]", client.to_string(), net, s.inbound_tag,
                       out_tag, ms ? fmt::format("{}ms", *ms) : std::string("failed"),
                       dest_text(s));
}

void describe_session(const Session& s, const std::string& tag, const proxy::LogColor& color,
                      std::optional<std::uint64_t> ms, bool no_color) {
    // The tag's colour follows the log's: none in a file, a pipe or with colour turned off.
    VLOG_INFO(kTarget, "{}", session_line(s, tag, color, ms, no_color || !log::colored()));
}

// The first matching rule's tag, else the default outbound's; nothing when there is neither.
Task<std::optional<std::string>> Dispatcher::choose_route(const Session& s) {
    auto picked = co_await pick_route(router, s);
    if (picked) {
        VLOG_DEBUG(kTarget, "picked route [{}] for {} -> {}", *picked, s.source.to_string(),
                   dest_text(s));
        co_return std::move(*picked);
    }
    // No matching rule is an ordinary outcome, hence the trace level; the default outbound is
    // tried next.
    VLOG_TRACE(kTarget, "pick route failed: {}", picked.error().message);
    std::optional<std::string> fallback;
    {
        // The inner block releases the lock before the log line and the return, so writers wait
        // only for the lookup.
        auto om_guard = co_await outbound_manager->mutex.lock_shared();
        fallback = outbound_manager->inner.default_handler();
    }
    if (fallback)
        VLOG_DEBUG(kTarget, "picked default route [{}] for {} -> {}", *fallback,
                   s.source.to_string(), dest_text(s));
    co_return fallback;
}

// The lock covers the lookup alone. The handler is returned by value and used by the callers after
// the lock is gone, so a slow connect does not hold up changes to the manager. Callers must test
// for an empty handler, since the tag was chosen under an earlier lock or by the router and may
// name nothing here.
Task<proxy::AnyOutboundHandler> Dispatcher::find_handler(const std::string& tag) {
    auto guard = co_await outbound_manager->mutex.lock_shared();
    co_return outbound_manager->inner.get_handler(tag);
}

Task<void> Dispatcher::dispatch_stream(Session session, ProxyStreamPtr stream) {
    VLOG_DEBUG(kTarget, "dispatching {}:{}", network_name(session.network), dest_text(session));
    ProxyStreamPtr inbound = std::move(stream);
    // Routed and connected as a new tunnel; the relay ends that with the answer's first byte.
    if (!inbound->new_tunnel())
        inbound = std::make_unique<EngineBornStream>(std::move(inbound),
                                                     co_await boost::asio::this_coro::executor);

    // Only a bare IP on port 443 is sniffed; a destination that already is a domain has nothing to
    // gain. This must come before routing, so that rules are matched against the sniffed name.
    if (settings_.domain_sniffing && session.destination.is_ip() &&
        session.destination.port() == 443) {
        auto sniffing = std::make_unique<common::SniffingStream>(std::move(inbound));
        auto name = co_await sniffing->sniff_domain();
        if (!name) {
            VLOG_DEBUG(kTarget, "sniff tcp uplink {} -> {} failed: {}", session.source.to_string(),
                       dest_text(session), name.error().message);
            // A sniffing error ends the session before any outbound is chosen. Finding no name is
            // not an error: the session goes on with its IP.
            co_return;
        }
        // An empty name names nothing.
        if (*name && !(*name)->empty()) {
            // The name is the client's bytes, not yet checked: its control bytes go to the log escaped.
            const std::string shown = printable(**name);
            VLOG_DEBUG(kTarget, "sniffed domain {} for tcp link {} <-> {}", shown,
                       session.source.to_string(), dest_text(session));
            // The port is kept: sniffing example.org on port 443 yields example.org:443. A name
            // that cannot be converted leaves the IP destination in place.
            auto sniffed = socks_addr_from_host_port(**name, session.destination.port());
            if (sniffed)
                session.destination = std::move(*sniffed);
            else
                VLOG_WARN(kTarget, "convert sniffed domain {} to destination failed: {}", shown,
                          sniffed.error().message);
        }
        // Whatever was read while sniffing is the first the outbound gets.
        inbound = std::move(sniffing);
    }

    auto tag = co_await choose_route(session);
    if (!tag) {
        VLOG_WARN(kTarget, "can not find any handlers");
        co_return;
    }
    // Set before the set-up and before the session is cloned for the statistics, so both see the
    // chosen tag.
    session.outbound_tag = *tag;
    auto handler = co_await find_handler(*tag);
    if (!handler) {
        VLOG_WARN(kTarget, "handler not found");
        co_return;
    }
    VLOG_DEBUG(kTarget, "handling {}:{} with {}", network_name(session.network), dest_text(session),
               handler->tag());

    // Started after sniffing and routing, so the logged time covers the outbound set-up alone.
    const auto start = Clock::now();
    // Captures by reference and reads `handler`, so it may be called only while the handler is
    // still held.
    auto failed = [&](const IoError& e) {
        VLOG_DEBUG(kTarget, "dispatch tcp {} -> {} to [{}] failed: {}", session.source.to_string(),
                   dest_text(session), handler->tag(), e.message);
        describe_session(session, handler->tag(), handler->color(), std::nullopt,
                         settings_.log_no_color);
    };
    auto side = handler->stream();
    if (!side) {
        failed(side.error());
        co_return;
    }
    // Connect and handshake under one deadline, watching the client meanwhile.
    auto outbound = co_await proxy::setup_stream_outbound(session, dns_client, **side, inbound,
                                                          settings_.handshake_timeout);
    if (!outbound) {
        failed(outbound.error());
        co_return;
    }
    describe_session(session, handler->tag(), handler->color(), elapsed_ms(start),
                     settings_.log_no_color);

    ProxyStreamPtr out = std::move(*outbound);
    if (settings_.enable_stats) {
        // Wrapped only after the set-up, so the counter sees relayed traffic and not the handshake
        // before it. The session is cloned because the log lines below still need it.
        out = stat_manager->track_stream(std::move(out), clone_session(session));
    }

    auto relayed = co_await common::copy_bidirectional_with_timeout(
        *inbound, *out, settings_.link_buffer_size, settings_.uplink_timeout,
        settings_.downlink_timeout);
    if (relayed)
        VLOG_DEBUG(kTarget, "tcp link {} <-> {} done, ({}, {}) bytes transfered [{}]",
                   session.source.to_string(), dest_text(session), relayed->first, relayed->second,
                   handler->tag());
    else
        VLOG_DEBUG(kTarget, "tcp link {} <-> {} error: {} [{}]", session.source.to_string(),
                   dest_text(session), relayed.error().message, handler->tag());
    // Released in a fixed order, whether the relay succeeded or failed: the outbound stream before
    // the handler it came from, the client's stream last.
    out.reset();
    handler.reset();
    inbound.reset();
}

// Unlike a stream, a datagram session is not sniffed, and failures go back to the caller as
// errors.
Task<Result<proxy::OutboundDatagramPtr>> Dispatcher::dispatch_datagram(Session session) {
    VLOG_DEBUG(kTarget, "dispatching {}:{}", network_name(session.network), dest_text(session));
    auto tag = co_await choose_route(session);
    if (!tag) {
        VLOG_WARN(kTarget, "no handler found");
        co_return fail_other("no available handler");
    }
    session.outbound_tag = *tag;
    auto handler = co_await find_handler(*tag);
    if (!handler) {
        VLOG_WARN(kTarget, "handler not found");
        co_return fail_other("handler not found");
    }

    const auto start = Clock::now();
    auto side = handler->datagram();
    if (!side) co_return fail(std::move(side.error()));
    // A transport that cannot be opened is the caller's to report; a failed handle, and a set-up
    // that ran out of time, are logged here.
    bool handled = false;
    auto datagram = co_await proxy::setup_datagram_outbound(
        session, dns_client, **side, settings_.handshake_timeout, [&] {
            // Tells a failure after this point from one before it; the check below depends on it.
            handled = true;
            VLOG_DEBUG(kTarget, "handling {}:{} with {}", network_name(session.network),
                       dest_text(session), handler->tag());
        });
    // An early failure returns without a session line. A timeout is logged even if `handled` is
    // still false, and so is any error once it is true.
    if (!datagram && !handled && datagram.error().kind != ErrorKind::TimedOut)
        co_return fail(std::move(datagram.error()));
    if (!datagram) {
        VLOG_DEBUG(kTarget, "dispatch udp {} -> {} to [{}] failed: {}", session.source.to_string(),
                   dest_text(session), handler->tag(), datagram.error().message);
        describe_session(session, handler->tag(), handler->color(), std::nullopt,
                         settings_.log_no_color);
        co_return fail(std::move(datagram.error()));
    }
    describe_session(session, handler->tag(), handler->color(), elapsed_ms(start),
                     settings_.log_no_color);
    // With statistics off the caller gets the handler's datagram itself, otherwise a tracked one
    // built around it.
    if (!settings_.enable_stats) co_return std::move(*datagram);
    co_return stat_manager->track_datagram(std::move(*datagram), clone_session(session));
}

}  // namespace vintrel::app
