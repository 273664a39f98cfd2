/*
 * Converts destination addresses between host text, wire bytes and SocksAddr, which holds either
 * an IP endpoint or a domain with a port. Input arrives as a host string, a complete buffer or a
 * stream, and is checked before domain_unchecked stores a name; write_socks_addr turns the value
 * back into bytes. The later steps rely on those checks: a name has at most 255 bytes, so its
 * length fits one byte, and holds no control byte.
 */
#include "session.h"

#include "common/ip_literal.h"
#include "common/utf8.h"
#include "option/option.h"

#include <fmt/format.h>

#include <charconv>

namespace vintrel {

namespace ip = boost::asio::ip;

std::string_view network_name(Network n) {
    return n == Network::Tcp ? "tcp" : "udp";
}

SocksAddr::SocksAddr(const SocksAddr& o) {
    if (o.is_ip()) {
        v_ = o.ip();
    } else {
        // Cannot fail: a domain never exceeds 255 bytes.
        *this = std::move(*socks_addr_from_host_port(o.domain().host, o.domain().port));
    }
}

SocksAddr& SocksAddr::operator=(const SocksAddr& o) {
    if (this != &o) {
        // Copying first leaves the target unchanged if the copy throws, and gives assignment the
        // same re-parsing as the copy constructor. Self-assignment skips both, so the value keeps
        // its kind.
        SocksAddr copy(o);
        *this = std::move(copy);
    }
    return *this;
}

IoError insufficient_bytes_error() {
    return IoError::other("insufficient bytes");
}
IoError invalid_domain_error() {
    return IoError::other("invalid domain");
}
IoError invalid_address_type_error() {
    return IoError::other("invalid address type");
}

std::optional<std::size_t> find_control_byte(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would pass for
        // control bytes: 0xC3 would read as -61, which is below 0x20.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return i;
    }
    return std::nullopt;
}

Result<SocksAddr> socks_addr_from_host_port(std::string host, std::uint16_t port) {
    // The literal is tried first, so the length and control byte checks apply only to names.
    if (auto a = common::parse_ip_literal(host)) return SocksAddr(SocketAddr(*a, port));
    if (host.size() > 255) return fail_other("domain too long");
    if (find_control_byte(host)) return fail(invalid_domain_error());
    return SocksAddr::domain_unchecked(std::move(host), port);
}

// Reads two bytes, high byte first: 0x01 0xBB gives 0x01BB, which is 443. The caller makes sure
// both bytes are there.
static std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Decodes the port-last form from the start of the buffer and ignores bytes after the address.
// Each size check comes before the reads it covers, so a short buffer gives "insufficient bytes"
// instead of a read past the end.
Result<SocksAddr> socks_addr_from_bytes(ConstByteSpan b) {
    if (b.empty()) return fail(insufficient_bytes_error());
    switch (b[0]) {
        case 0x01: {
            // One type byte, 4 address bytes and 2 port bytes make 7, with the port at offset 5.
            if (b.size() < 7) return fail(insufficient_bytes_error());
            ip::address_v4::bytes_type a;
            std::copy_n(b.data() + 1, 4, a.begin());
            return SocksAddr(SocketAddr(ip::address_v4(a), be16(b.data() + 5)));
        }
        case 0x03: {
            if (b.size() < 2) return fail(insufficient_bytes_error());
            std::size_t n = b[1];
            // The 4 extra bytes are the type, the length and the port: an 11-byte name needs 15
            // bytes, with its port at offset 13.
            if (b.size() < n + 4) return fail(insufficient_bytes_error());
            auto name = b.subspan(2, n);
            if (auto e = common::utf8_validate(name))
                return fail_other("invalid domain: " + e->describe());
            const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
            if (auto at = find_control_byte(text))
                return fail_other(fmt::format("invalid domain: control byte from index {}", *at));
            return SocksAddr::domain_unchecked(std::string(name.begin(), name.end()),
                                               be16(b.data() + 2 + n));
        }
        case 0x04: {
            // One type byte, 16 address bytes and 2 port bytes make 19, with the port at offset
            // 17.
            if (b.size() < 19) return fail(insufficient_bytes_error());
            ip::address_v6::bytes_type a;
            std::copy_n(b.data() + 1, 16, a.begin());
            return SocksAddr(SocketAddr(ip::address_v6(a), be16(b.data() + 17)));
        }
        default: return fail(invalid_address_type_error());
    }
}

// Reads one fixed-size field; an end of stream inside it is a plain unexpected end.
static Task<Result<void>> read_field(ProxyStream& s, ByteSpan buf) {
    auto r = co_await read_exact(s, buf);
    if (!r && r.error().kind == ErrorKind::UnexpectedEof) co_return fail(IoError::unexpected_eof());
    co_return r;
}

// Every read asks only for the bytes still missing of the current field, so nothing after the
// address is consumed.
Task<Result<SocksAddr>> read_socks_addr(ProxyStream& s) {
    // Shared by all fields, each overwriting the last, so a field must be copied out before the
    // next read. A name's length comes from one byte, so it is at most 255 and fits.
    std::uint8_t buf[256];
    if (auto r = co_await read_field(s, ByteSpan(buf, 1)); !r) co_return fail(r.error());
    switch (buf[0]) {
        case 0x01: {
            if (auto r = co_await read_field(s, ByteSpan(buf, 4)); !r) co_return fail(r.error());
            ip::address_v4::bytes_type a;
            std::copy_n(buf, 4, a.begin());
            if (auto r = co_await read_field(s, ByteSpan(buf, 2)); !r) co_return fail(r.error());
            co_return SocksAddr(SocketAddr(ip::address_v4(a), be16(buf)));
        }
        case 0x03: {
            if (auto r = co_await read_field(s, ByteSpan(buf, 1)); !r) co_return fail(r.error());
            std::size_t n = buf[0];
            // The name itself reports its own "early eof".
            if (auto r = co_await read_exact(s, ByteSpan(buf, n)); !r) co_return fail(r.error());
            std::string name(reinterpret_cast<const char*>(buf), n);
            // utf8_validate returns a value when it finds an error, so a true result means a bad
            // name. The check comes before the port is read, so on failure the port is still in
            // the stream.
            if (common::utf8_validate(ConstByteSpan(buf, n)) || find_control_byte(name))
                co_return fail(invalid_domain_error());
            if (auto r = co_await read_field(s, ByteSpan(buf, 2)); !r) co_return fail(r.error());
            co_return SocksAddr::domain_unchecked(std::move(name), be16(buf));
        }
        case 0x04: {
            if (auto r = co_await read_field(s, ByteSpan(buf, 16)); !r) co_return fail(r.error());
            ip::address_v6::bytes_type a;
            std::copy_n(buf, 16, a.begin());
            if (auto r = co_await read_field(s, ByteSpan(buf, 2)); !r) co_return fail(r.error());
            co_return SocksAddr(SocketAddr(ip::address_v6(a), be16(buf)));
        }
        default: co_return fail(invalid_address_type_error());
    }
}

SocksAddr unspecified_socks_addr() {
    return SocksAddr(option::unspecified_bind_addr());
}
SocksAddr any_ipv4_socks_addr() {
    return SocksAddr(SocketAddr(ip::address_v4::any(), 0));
}

// Appends to what out already holds. The two forms differ in type codes as well as port position:
// 0x03 marks a domain with the port last but an IPv6 address with the port first. The decoders
// above read only the port-last form. There, example.com with port 443 becomes 0x03, 0x0B, the 11
// name bytes, 0x01, 0xBB.
void write_socks_addr(const SocksAddr& addr, Bytes& out, SocksAddrWireForm form) {
    const bool port_first = form == SocksAddrWireForm::PortFirst;
    auto put_port = [&] {
        out.push_back(static_cast<std::uint8_t>(addr.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(addr.port()));
    };
    if (port_first) put_port();
    if (addr.is_domain()) {
        const auto& h = addr.domain().host;
        out.push_back(port_first ? 0x02 : 0x03);
        // The cast keeps only the low byte, so the 255-byte limit matters here: a 256-byte name
        // would be announced as 0.
        out.push_back(static_cast<std::uint8_t>(h.size()));
        out.insert(out.end(), h.begin(), h.end());
    } else if (addr.ip().ip.is_v4()) {
        out.push_back(0x01);
        auto b = addr.ip().ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        out.push_back(port_first ? 0x03 : 0x04);
        auto b = addr.ip().ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    if (!port_first) put_port();
}

std::size_t socks_addr_size(const SocksAddr& addr) {
    if (addr.is_domain()) return addr.domain().host.size() + 4;
    return addr.ip().ip.is_v4() ? 7 : 19;
}

std::string socks_addr_host(const SocksAddr& addr) {
    return addr.is_domain() ? addr.domain().host : addr.ip().ip.to_string();
}

std::string format_socks_addr(const SocksAddr& addr) {
    if (addr.is_domain()) return fmt::format("{}:{}", addr.domain().host, addr.domain().port);
    return addr.ip().to_string();
}

// Does no look-up: a domain gives nullopt.
std::optional<SocketAddr> socks_addr_must_ip(const SocksAddr& addr) {
    if (addr.is_ip()) return addr.ip();
    return std::nullopt;
}

// Source, local address and destination all start as the same unspecified address, while the
// stream id stays unset and the network is TCP.
Session new_default_session() {
    Session s;
    s.source = option::unspecified_bind_addr();
    s.local_addr = s.source;
    s.destination = SocksAddr(s.source);
    return s;
}

}  // namespace vintrel
