// The client's connection of the HTTP proxy inbound once its head is read: the rewritten head
// first, then the connection, every later forwarded request rewritten alike.
#pragma once

#include "common/proxy_stream.h"
#include "proxy/http/head.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vintrel::proxy::http {

// What the handshake hands to the dispatcher: the client's connection, with the rewritten head
// (and any bytes that came with it) read first. On a forwarded connection each later request for
// the same host and port is rewritten the same way; the upload ends at the first request for any
// other destination, so the client opens a new connection for it.
class HttpInboundStream final : public ForwardingStream {
public:
    // A tunnel: `pending` first, then the connection unchanged.
    HttpInboundStream(Bytes pending, ProxyStreamPtr stream);
    // A forwarded connection: `early` holds the client's bytes after the first head, whose body
    // framing `first` gives; later requests must be for `destination`.
    HttpInboundStream(Bytes pending, ProxyStreamPtr stream, const HttpRequestHead& first,
                      SocksAddr destination, Bytes early);

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // Answers go to the client unchanged, so the write side always forwards; the read side only
    // in a tunnel (or after an upgrade) once the bytes queued in front of it have been handed out.
    // Forwarded requests are rewritten, so their uplink never goes past this layer.
    boost::asio::ip::tcp::socket* splice_socket(SpliceSide side) override;
    // Not vectored: ProxyStream's own, which writes the first non-empty buffer.
    Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
        return ProxyStream::write_vectored(bufs);
    }
    bool is_write_vectored() const override { return false; }

private:
    enum class State : std::uint8_t {
        Raw,        // bytes pass unchanged (a tunnel, or after a protocol upgrade)
        Head,       // waiting for the next request head
        Body,       // `remaining_` bytes of a Content-Length body
        ChunkSize,  // a chunk-size line of a chunked body
        ChunkData,  // `remaining_` bytes of chunk data
        ChunkCrlf,  // the CRLF after chunk data
        Trailers,   // trailer lines after the last chunk
        Ended,      // the upload is over
    };

    // Moves framed bytes from inbuf_ to pending_ until one of them runs out.
    void frame();
    void start_body(const HttpRequestHead& head);
    // One line out of inbuf_ (with its CRLF), or nothing when it is not complete yet.
    std::optional<std::size_t> line_end() const;
    void emit_from_inbuf(std::size_t n);
    // What a read can hand out without the connection (queued bytes, the end of the upload);
    // nothing when it needs more input.
    std::optional<std::size_t> take_ready(ByteSpan buf);
    // Whether the next input goes from the connection straight into the caller's buffer (a
    // tunnel, or body bytes with nothing queued), and how much of that buffer it may fill.
    bool reads_straight() const;
    ByteSpan straight_span(ByteSpan buf) const;
    // Counts bytes read straight against the body being relayed.
    void count_straight(std::size_t n);

    // pending_ and inbuf_ are the reading side's alone; writes pass straight to the stream below.
    Bytes pending_;
    std::size_t pending_pos_ = 0;
    State state_ = State::Raw;
    std::optional<SocksAddr> destination_;
    Bytes inbuf_;  // client bytes read but not framed yet
    std::uint64_t remaining_ = 0;
};

}  // namespace vintrel::proxy::http
