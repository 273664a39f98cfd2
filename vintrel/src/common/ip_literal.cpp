/*
 * Parses address text with Asio's non-throwing overloads, so text that is no address comes back as
 * nullopt, and tries IPv4 before IPv6.
 */
#include "common/ip_literal.h"

#include <string>

namespace vintrel::common {

namespace ip = boost::asio::ip;

std::optional<ip::address_v4> parse_ipv4_literal(std::string_view text) {
    if (holds_nul(text)) return std::nullopt;
    boost::system::error_code ec;
    auto a = ip::make_address_v4(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

std::optional<ip::address_v6> parse_ipv6_literal(std::string_view text) {
    // make_address_v6 accepts a zone suffix ("fe80::1%eth0"); a text with one is a name here.
    if (holds_nul(text) || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

std::optional<ip::address> parse_ip_literal(std::string_view text) {
    if (auto v4 = parse_ipv4_literal(text)) return ip::address(*v4);
    if (auto v6 = parse_ipv6_literal(text)) return ip::address(*v6);
    return std::nullopt;
}

}  // namespace vintrel::common
