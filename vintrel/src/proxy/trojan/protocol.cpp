/*
 * Encodes and decodes the bytes both sides exchange. Request heads and UDP frames are built by
 * appending to a byte buffer, while incoming frames are parsed from a window of received bytes
 * that `fill` extends whenever a frame is still incomplete. `read_frame` moves the window's start
 * only past a complete frame or the header of an oversized one, whose payload `skip_discarded`
 * then consumes.
 */
#include "proxy/trojan/protocol.h"

#include "common/crypto.h"
#include "common/log.h"

#include <algorithm>
#include <cstring>

namespace vintrel::proxy::trojan {

namespace {

constexpr const char* kTarget = "vintrel::proxy::trojan::protocol";

// Room for the largest frame: a 255-byte domain address (259), length and separator (4) and the
// largest payload, so a whole frame always fits before it is handed out.
constexpr std::size_t kFrameBufferSize = 259 + 4 + kMaxUdpPayload;

}  // namespace

std::string trojan_password_key(std::string_view password) {
    return common::crypto::to_hex(common::crypto::sha224(common::crypto::text_bytes(password)));
}

Bytes trojan_request_head(std::string_view key, std::uint8_t command,
                          const SocksAddr& destination) {
    Bytes head;
    // The 5 is two separators of two bytes and the command byte. With a 56-byte key and an IPv4
    // destination (7 bytes) the head takes 68 bytes.
    head.reserve(key.size() + 5 + socks_addr_size(destination));
    head.insert(head.end(), key.begin(), key.end());
    head.push_back('\r');
    head.push_back('\n');
    head.push_back(command);
    write_socks_addr(destination, head, SocksAddrWireForm::PortLast);
    head.push_back('\r');
    head.push_back('\n');
    return head;
}

Result<void> append_udp_frame(Bytes& out, const SocksAddr& addr, ConstByteSpan payload) {
    // Tested before `out` is touched, because callers may already hold a request head in it.
    if (payload.size() > kMaxUdpPayload) {
        return fail(ErrorKind::InvalidInput, "datagram too large for a trojan frame");
    }
    out.reserve(out.size() + socks_addr_size(addr) + 4 + payload.size());
    write_socks_addr(addr, out, SocksAddrWireForm::PortLast);
    // High byte first: a payload of 300 bytes (0x012C) is written as 0x01, 0x2C.
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back('\r');
    out.push_back('\n');
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

// Adds at least one byte to the window or fails. Callers may hold views into `buf_`, and these are
// stale afterwards, since the buffer can be replaced or its content moved.
Task<Result<void>> UdpFrameReader::fill(ProxyStream& stream) {
    if (pos_ == end_) {
        pos_ = end_ = 0;
        if (!buf_.empty()) {
            // Frames that follow at once keep the buffer.
            if (auto n = stream.try_read(ByteSpan(buf_))) {
                if (!*n) co_return fail(std::move(n->error()));
                if (**n == 0) co_return fail(IoError::unexpected_eof("early eof"));
                end_ = **n;
                co_return Result<void>{};
            }
            // Nothing is ready, so the large buffer is released before the wait, which may be
            // long.
            buf_ = Bytes{};
        }
        auto n = co_await stream.read(ByteSpan(wait_buf_));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(IoError::unexpected_eof("early eof"));
        // The large buffer is allocated only once bytes have arrived; the up to 128 bytes read
        // while waiting become the new window.
        buf_.resize(kFrameBufferSize);
        std::copy_n(wait_buf_.begin(), *n, buf_.begin());
        end_ = *n;
        co_return Result<void>{};
    }
    if (buf_.empty()) buf_.resize(kFrameBufferSize);
    // Slides the partial frame to the front so that the rest of even the largest frame fits behind
    // it. With `pos_` 100 and `end_` 160, 60 bytes move and `end_` becomes 60. The ranges can
    // overlap, hence memmove.
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // The span is never empty here: a partial frame is shorter than the buffer. An empty one could
    // make a read of 0 look like the end of the stream.
    auto n = co_await stream.read(ByteSpan(buf_).subspan(end_));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(IoError::unexpected_eof("early eof"));
    end_ += *n;
    co_return Result<void>{};
}

Task<Result<void>> UdpFrameReader::skip_discarded(ProxyStream& stream) {
    while (discard_ > 0) {
        if (pos_ == end_) {
            if (auto f = co_await fill(stream); !f) co_return f;
        }
        // With 1000 bytes to skip and 300 received, 300 go now and 700 stay in `discard_`. Both
        // counters move together, so a wait abandoned in `fill` loses no count.
        const std::size_t k = std::min(discard_, end_ - pos_);
        pos_ += k;
        discard_ -= k;
    }
    co_return Result<void>{};
}

Task<Result<std::pair<std::size_t, SocksAddr>>> UdpFrameReader::read_frame(ProxyStream& stream,
                                                                           ByteSpan out) {
    for (;;) {
        // An oversized frame is skipped to its end (also one whose skipping a time-out abandoned),
        // and the next frame is read: one datagram too large for the caller is lost, not the
        // stream's later frames.
        if (discard_ > 0) {
            if (auto d = co_await skip_discarded(stream); !d) co_return fail(std::move(d.error()));
        }
        // Taken anew on each pass, and the frame is parsed again from its start, because `fill`
        // may have moved the bytes.
        const ConstByteSpan avail(buf_.data() + pos_, end_ - pos_);
        auto addr = socks_addr_from_bytes(avail);
        if (!addr) {
            // Only this one message means "read more"; any other error is final. The texts are
            // compared, so a change to one that misses the other would turn a partly received
            // address into a failure.
            if (addr.error().message != insufficient_bytes_error().message) {
                // The same errors a field-by-field read of the address gives.
                if (addr.error().message.starts_with("invalid domain"))
                    co_return fail(invalid_domain_error());
                co_return fail(std::move(addr.error()));
            }
            if (auto f = co_await fill(stream); !f) co_return fail(std::move(f.error()));
            continue;
        }
        const std::size_t addr_len = socks_addr_size(*addr);
        // The length bytes may be read only once the address and the four bytes after it are all
        // here.
        if (avail.size() < addr_len + 4) {
            if (auto f = co_await fill(stream); !f) co_return fail(std::move(f.error()));
            continue;
        }
        // Two length bytes, then two separator bytes that are not examined.
        const std::size_t len = (std::size_t{avail[addr_len]} << 8) | avail[addr_len + 1];
        const std::size_t head_len = addr_len + 4;
        // Decided from the header alone, so an oversized payload is never gathered first.
        if (len > out.size()) {
            VLOG_DEBUG(
                kTarget,
                "dropped a udp frame of {} bytes from {}: larger than the receive buffer of {} bytes",
                len, format_socks_addr(*addr), out.size());
            pos_ += head_len;
            discard_ = len;
            continue;
        }
        if (avail.size() < head_len + len) {
            if (auto f = co_await fill(stream); !f) co_return fail(std::move(f.error()));
            continue;
        }
        // A frame with an empty payload is valid and returns length 0, which does not mean the end
        // of the stream.
        std::copy_n(avail.data() + head_len, len, out.data());
        pos_ += head_len + len;
        co_return std::pair<std::size_t, SocksAddr>{len, std::move(*addr)};
    }
}

}  // namespace vintrel::proxy::trojan
