// IP address literals read from text that may come from a client.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace vintrel::common {

// The whole text as an IPv4 address in dotted decimal or an IPv6 address (no brackets, port or
// zone), or nothing. Asio reads its argument as a C string, so it would judge a text that holds a
// NUL by the part before it ("1.2.3.4\0.evil" would pass as 1.2.3.4): such a text is no literal.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);
std::optional<boost::asio::ip::address_v4> parse_ipv4_literal(std::string_view text);
std::optional<boost::asio::ip::address_v6> parse_ipv6_literal(std::string_view text);

// Whether the text can be handed to a C interface without being cut short.
inline bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace vintrel::common
