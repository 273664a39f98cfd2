// How the engine opens its outbound connections and sockets: local binding, TCP dialling with
// ordered parallel attempts, UDP sockets, and the transport an outbound's connect address asks for.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "common/resolver.h"
#include "option/option.h"
#include "proxy/mod.h"
#include "session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vintrel::proxy {

// Binds a fresh socket for traffic towards `reference`: a loopback target is reached from the
// loopback address, any other from the first usable bind item (OUTBOUND_INTERFACE by default).
Result<void> bind_outbound_socket(boost::asio::ip::tcp::socket& socket,
                                  const SocketAddr& reference);
Result<void> bind_outbound_socket(boost::asio::ip::udp::socket& socket,
                                  const SocketAddr& reference);
Result<void> bind_outbound_socket(boost::asio::ip::tcp::socket& socket, const SocketAddr& reference,
                                  std::span<const option::OutboundBind> items);
Result<void> bind_outbound_socket(boost::asio::ip::udp::socket& socket, const SocketAddr& reference,
                                  std::span<const option::OutboundBind> items);

// A non-blocking UDP socket on the current executor, bound for traffic from/to `reference`.
Task<Result<boost::asio::ip::udp::socket>> new_udp_socket(const SocketAddr& reference);

// How connect_tcp_to_host spreads its attempts; the engine's options by default.
struct DialPolicy {
    option::DialOrder order = option::DialOrder::Ordered;
    std::size_t concurrency = 1;
    // Per attempt; none when the configured time cannot be represented.
    std::optional<std::chrono::steady_clock::duration> timeout = std::chrono::seconds(4);
    static DialPolicy from_options();
};

// One attempt: a TCP socket bound by bind_outbound_socket, connected within `timeout`, with
// keep-alive on.
Task<Result<ProxyStreamPtr>> dial_tcp(const SocketAddr& address,
                                      std::optional<std::chrono::steady_clock::duration> timeout);

// Tries `reversed` (taken from the end) in batches of `policy.concurrency` parallel attempts;
// returns the address that worked and its stream.
Task<Result<std::pair<SocketAddr, ProxyStreamPtr>>> dial_addresses(std::vector<SocketAddr> reversed,
                                                                   DialPolicy policy);

// The one routine by which the engine opens an outbound TCP connection to a host name or IP
// literal: resolves it (direct lookup), dials as above, and moves the address that worked to the
// front of the host's DNS cache entry.
Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const common::SharedNameResolver& dns,
                                                 const std::string& host, std::uint16_t port);
Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const common::SharedNameResolver& dns,
                                                 const std::string& host, std::uint16_t port,
                                                 DialPolicy policy);

// The transport an outbound's stream side asks for (null: nothing dialled).
Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session,
                                                     const common::SharedNameResolver& dns,
                                                     const OutboundStreamHandler& handler);
Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session,
                                                     const common::SharedNameResolver& dns,
                                                     const OutboundHandler& handler);

// The transport an outbound's datagram side asks for (nothing: nothing opened).
Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundDatagramHandler& handler);
Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns, const OutboundHandler& handler);

// How long the whole set-up of an outbound may take: INBOUND_ACCEPT_TIMEOUT, the engine's one
// handshake time-out; none when the configured time cannot be represented.
std::optional<std::chrono::steady_clock::duration> handshake_timeout_option();

// The one road by which a session's outbound is set up: the transport its connect address asks for
// and the handler's handle over it (TLS, the protocol's head, every layer of a chain), bounded as a
// whole by `deadline` counted from the start ("outbound handshake timed out", kind timed out).
// The stream form also watches `client` (may be null) meanwhile: when the client goes away the
// set-up ends at once with the client's error; whatever the watch read stays in `client`, which
// may come back wrapped so that it hands those bytes out first.
Task<Result<ProxyStreamPtr>> setup_stream_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundStreamHandler& handler, ProxyStreamPtr& client,
    std::optional<std::chrono::steady_clock::duration> deadline);
// `transport_ready` (may be empty) runs once the transport is there, just before handle.
Task<Result<OutboundDatagramPtr>> setup_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundDatagramHandler& handler,
    std::optional<std::chrono::steady_clock::duration> deadline,
    std::function<void()> transport_ready = {});

// "lookup <host> failed: <message>", kind other.
IoError lookup_failed_error(const std::string& host, const IoError& failure);

}  // namespace vintrel::proxy
