#include "proxy/socks/udp_frame.h"

#include <fmt/format.h>

namespace vintrel::proxy::socks {

namespace {

// Length of the address at the front of `b`, from its own bytes: a copied SocksAddr may change
// form (a name that is an IP literal becomes an IP), so its size is not taken from the value.
std::size_t wire_addr_len(ConstByteSpan b) {
    switch (b[0]) {
        case 0x01: return 7;
        case 0x04: return 19;
        default: return std::size_t{b[1]} + 4;  // 0x03; the parser has checked the length byte
    }
}

}  // namespace

void write_udp_frame(const SocksAddr& address, ConstByteSpan payload, Bytes& out) {
    out.insert(out.end(), {0x00, 0x00, 0x00});
    write_socks_addr(address, out, SocksAddrWireForm::PortLast);
    out.insert(out.end(), payload.begin(), payload.end());
}

Result<UdpFrame> parse_client_udp_frame(ConstByteSpan frame) {
    if (frame.size() < 3) return fail_other("Short message");
    // We do not reassemble fragments; a fragment handed on as a whole datagram would be a piece
    // of one, so it is dropped as RFC 1928 asks of a relay without fragmentation.
    if (frame[2] != 0)
        return fail_other(fmt::format("Fragmented datagram dropped: fragment {}", frame[2]));
    auto body = frame.subspan(3);
    auto addr = socks_addr_from_bytes(body);
    if (!addr) return fail_other("Parse target address failed: " + addr.error().message);
    return UdpFrame{std::move(*addr), 3 + wire_addr_len(body)};
}

Result<UdpFrame> parse_relay_udp_frame(ConstByteSpan frame) {
    if (frame.size() < 4) return fail(insufficient_bytes_error());
    if (frame[0] != 0 || frame[1] != 0)
        return fail_other(fmt::format("Invalid reserved bytes: {}", (frame[0] << 8) | frame[1]));
    if (frame[2] != 0) return fail_other(fmt::format("Invalid fragment id: {}", frame[2]));
    auto body = frame.subspan(3);
    if (body[0] != 0x01 && body[0] != 0x03 && body[0] != 0x04)
        return fail_other(fmt::format("Invalid address type: {}", body[0]));
    auto addr = socks_addr_from_bytes(body);
    if (!addr) return fail(addr.error());
    return UdpFrame{std::move(*addr), 3 + wire_addr_len(body)};
}

}  // namespace vintrel::proxy::socks
