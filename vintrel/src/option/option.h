// Process-wide engine options: each read once from the environment variable of its name, on
// first use, and fixed for the life of the process. A malformed value gives the default.
#pragma once

#include "common/error.h"
#include "common/resolver.h"
#include "session.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vintrel::option {

// OUTBOUND_DIAL_ORDER's values: the resolver's, which arranges the addresses by them.
using common::DialOrder;

// One item of OUTBOUND_INTERFACE: a local address (port 0, scope id for IPv6) or an interface name.
struct OutboundBind {
    std::variant<boost::asio::ip::address, std::string> value;
    bool is_address() const { return value.index() == 0; }
    const boost::asio::ip::address& address() const { return std::get<0>(value); }
    const std::string& interface_name() const { return std::get<1>(value); }
    friend bool operator==(const OutboundBind&, const OutboundBind&) = default;
};

// The longest time an option can name: a century is as good as no deadline, and longer spans
// would overflow the clock once added to it.
inline constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
// Relay and datagram buffers, in KiB: more than this per session is no sane setting, and a far
// larger value would wrap once multiplied by 1024 (a 0-byte buffer that ends every session).
inline constexpr std::uint64_t kMaxLinkBufferKib = 64 * 1024;
inline constexpr std::uint64_t kMaxDatagramBufferKib = 64;  // holds the largest UDP datagram

// The rules, exposed for the [Env] section and for tests.
std::uint64_t env_usize(const char* name, std::uint64_t def);
// The value brought into [lo, hi], with a warning naming the option when it was outside.
std::uint64_t clamp_option(const char* name, std::uint64_t v, std::uint64_t lo, std::uint64_t hi);
// env_usize, then clamp_option.
std::uint64_t env_usize_clamped(const char* name, std::uint64_t def, std::uint64_t lo,
                                std::uint64_t hi);
std::string env_string(const char* name, std::string_view def);
bool env_bool(const char* name);
Result<boost::asio::ip::address> parse_interface_address(std::string_view item);
std::vector<OutboundBind> parse_outbound_interface(std::string_view text);
DialOrder parse_dial_order(std::string_view text);

const std::string& asset_location();
std::size_t udp_uplink_channel_size();
bool enable_stats();
const std::string& api_listen();
std::uint64_t inbound_accept_timeout();
// INBOUND_ACCEPT_TIMEOUT as a duration: the engine's one handshake time-out, for inbounds and the
// set-up of an outbound alike; none when the configured time cannot be represented.
std::optional<std::chrono::steady_clock::duration> handshake_timeout();
const SocketAddr& unspecified_bind_addr();
bool enable_ipv6();
std::size_t datagram_buffer_size();  // in KiB
std::size_t outbound_dial_concurrency();
const std::string& http_forwarded_header();
std::size_t amux_accept_channel_size();
bool prefer_ipv6();
std::size_t link_buffer_size();  // in KiB
std::uint64_t dns_timeout();
DialOrder outbound_dial_order();
std::uint64_t udp_session_timeout_check_interval();
std::size_t amux_stream_channel_size();
std::uint64_t udp_session_timeout();
std::uint64_t tcp_downlink_timeout();
const std::vector<OutboundBind>& outbound_interface();
std::uint64_t tcp_uplink_timeout();
const std::string& http_user_agent();
std::uint64_t max_dns_retries();
bool log_no_color();
std::size_t amux_frame_channel_size();
bool domain_sniffing();
std::uint64_t outbound_dial_timeout();
std::size_t dns_cache_size();
std::size_t quic_accept_channel_size();

}  // namespace vintrel::option
