// An IP socket address, independent of the socket type: what the session record, the options and
// the resolver's address list all speak.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vintrel {

struct SocketAddr {
    boost::asio::ip::address ip{boost::asio::ip::address_v4::any()};
    std::uint16_t port = 0;

    SocketAddr() = default;
    SocketAddr(boost::asio::ip::address a, std::uint16_t p) : ip(std::move(a)), port(p) {}
    explicit SocketAddr(const boost::asio::ip::tcp::endpoint& e)
        : ip(e.address()), port(e.port()) {}
    explicit SocketAddr(const boost::asio::ip::udp::endpoint& e)
        : ip(e.address()), port(e.port()) {}

    boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
    boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }
    // "192.0.2.1:80", "[2001:db8::1]:443".
    std::string to_string() const;
    // Accepts "a.b.c.d:port" and "[v6]:port" only.
    static std::optional<SocketAddr> parse(std::string_view text);

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace vintrel
