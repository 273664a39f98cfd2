/*
 * Converts socket addresses to text and back, with square brackets telling IPv6 from IPv4 in both
 * directions.
 */
#include "common/socket_addr.h"

#include "common/ip_literal.h"

#include <fmt/format.h>

#include <charconv>

namespace vintrel {

std::string SocketAddr::to_string() const {
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    // The last colon is the one before the port, as IPv6 addresses contain colons themselves.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    auto port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check refuses "80x", where from_chars stops early; 65536 fails through ec as out of
    // range.
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size())
        return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = common::parse_ipv6_literal(host.substr(1, host.size() - 2));
        if (!v6) return std::nullopt;
        return SocketAddr(*v6, port);
    }
    // Without brackets only IPv4 is accepted, so "2001:db8::1:80" gives nullopt.
    auto v4 = common::parse_ipv4_literal(host);
    if (!v4) return std::nullopt;
    return SocketAddr(*v4, port);
}

}  // namespace vintrel
