// The trojan wire format: the password key, the request head and the UDP frame, shared by the
// outbound and the inbound side.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "session.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vintrel::proxy::trojan {

inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandUdpAssociate = 0x03;
inline constexpr std::size_t kMaxUdpPayload = 0xFFFF;

// The 56 lowercase hex characters of the SHA-224 digest of the password's bytes.
std::string trojan_password_key(std::string_view password);

// key, "\r\n", command, destination (SOCKS layout), "\r\n".
Bytes trojan_request_head(std::string_view key, std::uint8_t command, const SocksAddr& destination);

// Appends one UDP frame: address (SOCKS layout), payload length (16 bits, big-endian), "\r\n",
// payload. A payload above 65535 bytes cannot be framed: kind invalid input, nothing appended.
Result<void> append_udp_frame(Bytes& out, const SocksAddr& addr, ConstByteSpan payload);

// Reads UDP frames from a stream. A whole frame is gathered in the reader before it is handed
// out, so a read abandoned half-way (a time-out) keeps the stream in step with its frames.
// The buffer that holds the largest frame is there only while frames come: once everything
// received is used and the stream has nothing more at once, the reader lets it go and waits with
// a few bytes of its own, so an idle association holds none.
class UdpFrameReader {
public:
    // Bytes of buffer held now (for the memory bounds' tests).
    std::size_t held_bytes() const { return buf_.capacity(); }

    // One frame's payload into `out`: (length, the frame's address). A frame whose payload is
    // longer than `out` is read to its end, dropped (with a DEBUG line) and the next one read.
    Task<Result<std::pair<std::size_t, SocksAddr>>> read_frame(ProxyStream& stream, ByteSpan out);

private:
    // Reads more from the stream; end of the stream is "early eof" (kind unexpected end).
    Task<Result<void>> fill(ProxyStream& stream);
    Task<Result<void>> skip_discarded(ProxyStream& stream);

    static constexpr std::size_t kWaitRead = 128;

    Bytes buf_;
    std::array<std::uint8_t, kWaitRead> wait_buf_{};
    std::size_t pos_ = 0;  // buf_[pos_, end_) is received and not yet used
    std::size_t end_ = 0;
    std::size_t discard_ = 0;  // payload bytes of an oversized frame still to be skipped
};

}  // namespace vintrel::proxy::trojan
