// The SOCKS5 UDP request header (RFC 1928 section 7) that every datagram between a client and a
// relay carries: 2 reserved bytes, a fragment number, the address in SOCKS layout, the payload.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "session.h"

#include <cstddef>

namespace vintrel::proxy::socks {

// Appends 00 00, fragment 0, the address, then the payload.
void write_udp_frame(const SocksAddr& address, ConstByteSpan payload, Bytes& out);

struct UdpFrame {
    SocksAddr address;
    std::size_t header_len = 0;  // the payload starts here
};

// A client's datagram as a relay reads it: the reserved bytes are not examined. Fails with
// "Short message" under 3 bytes, "Fragmented datagram dropped: fragment <n>" for a non-zero
// fragment number, or "Parse target address failed: " + cause.
Result<UdpFrame> parse_client_udp_frame(ConstByteSpan frame);

// A datagram from a server's relay, as a client reads it: reserved bytes 0 and no fragment.
Result<UdpFrame> parse_relay_udp_frame(ConstByteSpan frame);

}  // namespace vintrel::proxy::socks
