// How the engine opens its outbound connections and sockets: local binding, TCP dialling with
// ordered parallel attempts and UDP sockets.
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

// "lookup <host> failed: <message>", kind other.
IoError lookup_failed_error(const std::string& host, const IoError& failure);

}  // namespace vintrel::proxy
