// The record of one connection or datagram flow, and the address type every codec speaks.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "common/socket_addr.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vintrel {

enum class Network : std::uint8_t { Tcp = 0, Udp = 1 };
std::string_view network_name(Network n);  // "tcp" / "udp"

struct DomainAddr {
    std::string host;  // 0 to 255 bytes of UTF-8, no control byte
    std::uint16_t port = 0;
    friend bool operator==(const DomainAddr&, const DomainAddr&) = default;
};

class SocksAddr {
public:
    SocksAddr() = default;
    SocksAddr(SocketAddr ip) : v_(std::move(ip)) {}  // NOLINT: an IP address is a SocksAddr
    // Callers guarantee host.size() <= 255 and no control byte; use socks_addr_from_host_port
    // otherwise.
    static SocksAddr domain_unchecked(std::string host, std::uint16_t port) {
        SocksAddr a;
        a.v_ = DomainAddr{std::move(host), port};
        return a;
    }

    bool is_ip() const { return std::holds_alternative<SocketAddr>(v_); }
    bool is_domain() const { return std::holds_alternative<DomainAddr>(v_); }
    const SocketAddr& ip() const { return std::get<SocketAddr>(v_); }
    const DomainAddr& domain() const { return std::get<DomainAddr>(v_); }
    std::uint16_t port() const { return is_ip() ? ip().port : domain().port; }

    // Copying a domain rebuilds it from host and port, so an IP literal name becomes an Ip value.
    SocksAddr(const SocksAddr& o);
    SocksAddr& operator=(const SocksAddr& o);
    SocksAddr(SocksAddr&&) noexcept = default;
    SocksAddr& operator=(SocksAddr&&) noexcept = default;

    friend bool operator==(const SocksAddr&, const SocksAddr&) = default;

private:
    std::variant<SocketAddr, DomainAddr> v_;
};

enum class SocksAddrWireForm : std::uint8_t { PortLast, PortFirst };

// The position of the first control byte (below 0x20, or 0x7F) of a name. A domain never holds
// one: resolvers stop at a NUL while the routing rules see the whole name ("blocked.test\0.ok"
// would pass a rule for ".ok" and reach blocked.test), and a line break would forge log lines.
std::optional<std::size_t> find_control_byte(std::string_view name);

// An IP literal gives Ip; another name gives Domain, or fails with "domain too long" (over 255
// bytes) or "invalid domain" (a control byte).
Result<SocksAddr> socks_addr_from_host_port(std::string host, std::uint16_t port);
Result<SocksAddr> socks_addr_from_bytes(ConstByteSpan bytes);
Task<Result<SocksAddr>> read_socks_addr(ProxyStream& stream);
SocksAddr unspecified_socks_addr();
SocksAddr any_ipv4_socks_addr();
void write_socks_addr(const SocksAddr& addr, Bytes& out, SocksAddrWireForm form);
std::size_t socks_addr_size(const SocksAddr& addr);
inline std::uint16_t socks_addr_port(const SocksAddr& addr) {
    return addr.port();
}
std::string socks_addr_host(const SocksAddr& addr);
std::string format_socks_addr(const SocksAddr& addr);
std::optional<SocketAddr> socks_addr_must_ip(const SocksAddr& addr);

IoError insufficient_bytes_error();
IoError invalid_domain_error();
IoError invalid_address_type_error();

struct Session {
    std::optional<std::uint64_t> stream_id;
    SocketAddr source;
    SocketAddr local_addr;
    SocksAddr destination;
    std::string inbound_tag;
    std::string outbound_tag;
    Network network = Network::Tcp;
    bool force_new_connection = false;
    std::optional<boost::asio::ip::address> forwarded_source;
};

Session new_default_session();
inline Session clone_session(const Session& s) {
    return s;
}

}  // namespace vintrel
