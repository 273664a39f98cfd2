// The local HTTP proxy inbound: CONNECT tunnels and absolute-URI requests forwarded in origin form.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "proxy/chain/handshake_bound.h"
#include "proxy/mod.h"
#include "session.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vintrel::proxy::http {

// A request head longer than this (without its blank line) is refused.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

// A request target in one of the four forms of HTTP/1.1.
struct RequestTarget {
    enum class Form : std::uint8_t { Origin, Absolute, Authority, Asterisk };
    Form form = Form::Origin;
    std::string scheme;     // Absolute only, lower-cased
    std::string authority;  // Absolute and Authority, as written
    std::string host;       // host of the authority, brackets of an IP literal kept
    std::optional<std::uint16_t> port;
    std::string path_and_query;  // Origin and Absolute: path (possibly empty) and "?query"

    bool has_scheme() const { return form == Form::Absolute; }
    // The target as written on the request line.
    std::string to_string() const;
};

// Parses a request target; nothing for text that is none of the four forms.
std::optional<RequestTarget> parse_request_target(std::string_view text);

enum class HttpRequestKind : std::uint8_t { Other, Forward, Connect, Asterisk };

struct HttpRequestHead {
    std::string method;  // a token; case-sensitive
    RequestTarget uri;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpRequestKind kind = HttpRequestKind::Other;
};

IoError bad_request_error();
Result<HttpRequestHead> parse_request_head(ConstByteSpan head);
Bytes serialize_request_head(const HttpRequestHead& head);
// Sets the first header of that name (compared case-insensitively), or appends (name, value).
void set_header(HttpRequestHead& head, std::string_view name, std::string value);
Result<SocksAddr> uri_to_destination(const RequestTarget& uri);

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

// A head must be whole within this of the connection's start.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};

class HttpInboundStreamHandler final : public InboundStreamHandler {
public:
    // Connections whose head is being read (or refused) by every HTTP inbound of the node.
    static const std::shared_ptr<chain::HandshakeBound>& heads_in_progress();

    explicit HttpInboundStreamHandler(
        std::shared_ptr<chain::HandshakeBound> bound = heads_in_progress(),
        std::chrono::steady_clock::duration head_timeout = kRequestHeadTimeout)
        : bound_(std::move(bound)), head_timeout_(head_timeout) {}

    // Past the bound of heads in progress a connection fails at once ("too many request heads in
    // progress"); a head not whole within the head time fails with "timed out reading the
    // request head".
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

private:
    std::shared_ptr<chain::HandshakeBound> bound_;
    std::chrono::steady_clock::duration head_timeout_;
};

}  // namespace vintrel::proxy::http
