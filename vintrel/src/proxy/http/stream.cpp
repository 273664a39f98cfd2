/*
 * Turns the client's side of an HTTP proxy connection into the byte stream the origin should get,
 * using a state machine that tracks where each request's body ends. Input that needs framing
 * collects in inbuf_; frame() moves it, rewritten where it is a request head, to pending_, and the
 * reads empty pending_ before they touch the connection. Tunnel bytes and body bytes with nothing
 * queued skip both buffers and are only counted. read() and try_read() share this state, so both
 * ask take_ready() first and report straight bytes to count_straight() afterwards.
 */
#include "proxy/http/stream.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace vintrel::proxy::http {

namespace {

// A chunk-size or trailer line longer than this is not HTTP.
constexpr std::size_t kMaxFramingLine = 8 * 1024;

// The view borrows the bytes, so one taken from inbuf_ holds only until inbuf_ next changes.
std::string_view as_text(ConstByteSpan b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An IP address and a domain never match, even if the name resolves to that address; nothing is
// looked up here. Domain names match without regard to case, but only on the same port.
bool same_destination(const SocksAddr& a, const SocksAddr& b) {
    if (a.is_ip() != b.is_ip()) return false;
    if (a.is_ip()) return a.ip() == b.ip();
    return a.domain().port == b.domain().port && iequals(a.domain().host, b.domain().host);
}

}  // namespace

HttpInboundStream::HttpInboundStream(Bytes pending, ProxyStreamPtr stream)
    : ForwardingStream(std::move(stream)), pending_(std::move(pending)), state_(State::Raw) {}

HttpInboundStream::HttpInboundStream(Bytes pending, ProxyStreamPtr stream,
                                     const HttpRequestHead& first, SocksAddr destination,
                                     Bytes early)
    : ForwardingStream(std::move(stream)),
      pending_(std::move(pending)),
      destination_(std::move(destination)),
      inbuf_(std::move(early)) {
    // Only sets the state that `first` implies; the bytes in `early` stay in inbuf_ until the
    // first read frames them, behind the head already in pending_.
    start_body(first);
}

void HttpInboundStream::start_body(const HttpRequestHead& head) {
    // A protocol switch leaves HTTP behind: what follows belongs to the same server.
    if (wants_upgrade(head)) {
        state_ = State::Raw;
        return;
    }
    // Transfer-Encoding is looked at before Content-Length, so when it is present the length plays
    // no part.
    auto te = header_list(head, "transfer-encoding");
    if (!te.empty()) {
        // Without chunked as the last coding the body has no end we could find.
        state_ = iequals(te.back(), "chunked") ? State::ChunkSize : State::Ended;
        return;
    }
    auto cl = header_list(head, "content-length");
    if (cl.empty()) {
        // With neither header a request has no body, so the next bytes are already the next head.
        state_ = State::Head;
        return;
    }
    // Heads with unusable lengths never get here (ambiguous_length); refused all the same.
    const auto length = content_length_value(cl.front());
    if (!length) {
        state_ = State::Ended;
        return;
    }
    remaining_ = *length;
    // A zero length skips Body, which keeps remaining_ above zero in that state; a straight read
    // there would otherwise get an empty span, and its 0 would look like the end of the stream.
    state_ = remaining_ == 0 ? State::Head : State::Body;
}

std::optional<std::size_t> HttpInboundStream::line_end() const {
    auto text = as_text(inbuf_);
    auto e = text.find("\r\n");
    if (e == std::string_view::npos) return std::nullopt;
    // The offset is past the CRLF: "5\r\n" gives 3, and the caller subtracts 2 to get the text.
    return e + 2;
}

// `n` must not exceed inbuf_.size(). Bytes are appended behind whatever is still unread in
// pending_, which is reset only once it has been handed out completely.
void HttpInboundStream::emit_from_inbuf(std::size_t n) {
    if (pending_pos_ == pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
    }
    pending_.insert(pending_.end(), inbuf_.begin(),
                    inbuf_.begin() + static_cast<std::ptrdiff_t>(n));
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Each turn of the loop consumes input, changes the state or returns to wait for more. For
// "5\r\nhello\r\n0\r\n\r\n" the states run ChunkSize, ChunkData with remaining_ 5, ChunkCrlf,
// ChunkSize, Trailers, and the empty line leads to Head.
void HttpInboundStream::frame() {
    while (!inbuf_.empty()) {
        switch (state_) {
            case State::Raw: emit_from_inbuf(inbuf_.size()); return;
            case State::Ended: inbuf_.clear(); return;
            case State::Body:
            case State::ChunkData: {
                // The minimum is taken in 64 bits, so a huge remaining_ is not cut before the
                // comparison.
                auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, inbuf_.size()));
                emit_from_inbuf(n);
                remaining_ -= n;
                if (remaining_ == 0)
                    state_ = state_ == State::Body ? State::Head : State::ChunkCrlf;
                break;
            }
            case State::ChunkCrlf: {
                if (inbuf_.size() < 2) return;
                // Without CRLF here the place of the next chunk size is unknown, so the upload
                // ends instead of guessing.
                if (inbuf_[0] != '\r' || inbuf_[1] != '\n') {
                    state_ = State::Ended;
                    break;
                }
                emit_from_inbuf(2);
                state_ = State::ChunkSize;
                break;
            }
            case State::ChunkSize:
            case State::Trailers: {
                auto end = line_end();
                if (!end) {
                    // Stops a line that never ends from growing inbuf_ without limit.
                    if (inbuf_.size() > kMaxFramingLine) state_ = State::Ended;
                    return;
                }
                auto line = as_text(ConstByteSpan(inbuf_.data(), *end - 2));
                if (state_ == State::Trailers) {
                    // This erases the bytes `line` points to; only its length is used afterwards.
                    emit_from_inbuf(*end);
                    if (line.empty()) state_ = State::Head;
                    break;
                }
                // Chunk extensions are left out of the number but still passed on: "1a;x=y" gives
                // "1a", a size of 26.
                auto digits = line.substr(0, line.find_first_of("; \t"));
                std::uint64_t size = 0;
                auto [p, ec] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                // The whole text must be a hexadecimal number: "0x10" stops at the x and is
                // refused, as is a value too large for 64 bits.
                if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
                    state_ = State::Ended;
                    break;
                }
                emit_from_inbuf(*end);
                remaining_ = size;
                state_ = size == 0 ? State::Trailers : State::ChunkData;
                break;
            }
            case State::Head: {
                // Empty lines between requests are allowed and carry nothing.
                while (inbuf_.size() >= 2 && inbuf_[0] == '\r' && inbuf_[1] == '\n')
                    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 2);
                std::size_t scanned = 0, p = 0;
                const auto scan = scan_head(inbuf_, scanned, p);
                if (scan == HeadScan::More) {
                    // The added blank-line length lets a head of exactly kMaxRequestHead bytes
                    // arrive whole.
                    if (inbuf_.size() > kMaxRequestHead + kHeadEnd.size()) state_ = State::Ended;
                    return;
                }
                // A head that the origin could read otherwise is not passed on; the client is
                // already reading the origin's answers, so the upload just ends.
                auto head = scan == HeadScan::Done && p <= kMaxRequestHead
                                ? parse_request_head(ConstByteSpan(inbuf_.data(), p))
                                : Result<HttpRequestHead>(fail(bad_request_error()));
                // Stays empty for every kind of refusal, so a bad head, another request kind and
                // unusable framing share one exit below.
                std::optional<SocksAddr> dest;
                if (head && head->kind == HttpRequestKind::Forward && !unusable_framing(*head)) {
                    if (auto d = uri_to_destination(head->uri)) dest = std::move(*d);
                }
                // Anything but a forwarded request for the same server goes to a new connection.
                if (!dest || !same_destination(*dest, *destination_)) {
                    state_ = State::Ended;
                    break;
                }
                rewrite_to_origin(*head, *dest);
                auto bytes = serialize_request_head(*head);
                if (pending_pos_ == pending_.size()) {
                    pending_.clear();
                    pending_pos_ = 0;
                }
                pending_.insert(pending_.end(), bytes.begin(), bytes.end());
                inbuf_.erase(inbuf_.begin(),
                             inbuf_.begin() + static_cast<std::ptrdiff_t>(p + kHeadEnd.size()));
                // Uses the rewritten head, so the body is framed by the same headers that were
                // just queued.
                start_body(*head);
                break;
            }
        }
    }
}

// Gives a byte count, 0 for the end of the upload, or nothing when more input is needed. `buf`
// must not be empty, or a count of 0 would pass for the end.
std::optional<std::size_t> HttpInboundStream::take_ready(ByteSpan buf) {
    while (true) {
        if (pending_pos_ < pending_.size()) {
            auto n = std::min(buf.size(), pending_.size() - pending_pos_);
            std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            if (pending_pos_ == pending_.size()) {
                // Handed out: a tunnel that idles keeps no copy of its request head.
                pending_ = Bytes{};
                pending_pos_ = 0;
            }
            return n;
        }
        // Checked after pending_, so whatever was framed before the upload ended is still
        // delivered.
        if (state_ == State::Ended) return std::size_t{0};
        if (inbuf_.empty()) {
            if (inbuf_.capacity() != 0) inbuf_ = Bytes{};
            return std::nullopt;
        }
        auto before = state_;
        auto size = inbuf_.size();
        frame();
        if (pending_pos_ < pending_.size() || state_ == State::Ended) continue;
        // frame() can make progress without output: a lone "\r\n" between requests shrinks inbuf_
        // from 2 to 0 bytes. Only when neither state nor size changed is more input needed.
        if (state_ != before || inbuf_.size() != size) continue;
        return std::nullopt;
    }
}

// Body bytes already in inbuf_ come before those on the connection, so they must be gone first.
// Raw needs no such test because callers run take_ready() beforehand, which empties inbuf_ in that
// state.
bool HttpInboundStream::reads_straight() const {
    return state_ == State::Raw ||
           ((state_ == State::Body || state_ == State::ChunkData) && inbuf_.empty());
}

ByteSpan HttpInboundStream::straight_span(ByteSpan buf) const {
    if (state_ == State::Raw) return buf;
    // Reading past the body would hand the next request head to the origin unrewritten. With
    // remaining_ 10 and a 4096-byte buffer, only 10 bytes may be filled.
    return buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size())));
}

void HttpInboundStream::count_straight(std::size_t n) {
    if (state_ == State::Raw || n == 0) return;
    // Cannot wrap below zero, since straight_span() capped the read at remaining_.
    remaining_ -= n;
    if (remaining_ == 0) state_ = state_ == State::Body ? State::Head : State::ChunkCrlf;
}

Task<Result<std::size_t>> HttpInboundStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    while (true) {
        if (auto ready = take_ready(buf)) co_return *ready;
        if (reads_straight()) {
            // Tunnel and body bytes go straight into the caller's buffer.
            auto n = co_await inner_->read(straight_span(buf));
            if (n) count_straight(*n);
            co_return n;
        }
        // Framing needs more bytes of a head or a chunk line. Taken from the heap, not kept in the
        // frame: every tunnel's read frame would hold it while the tunnel idles.
        constexpr std::size_t kFramingRead = 4096;
        auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kFramingRead);
        auto n = co_await inner_->read(ByteSpan(scratch.get(), kFramingRead));
        // An error or the end of the connection is returned as it came; an unfinished head or
        // chunk line stays in inbuf_.
        if (!n || *n == 0) co_return n;
        inbuf_.insert(inbuf_.end(), scratch.get(), scratch.get() + *n);
    }
}

std::optional<Result<std::size_t>> HttpInboundStream::try_read(ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (auto ready = take_ready(buf)) return Result<std::size_t>(*ready);
    // Only the awaitable read frames heads and chunk lines.
    if (!reads_straight()) return std::nullopt;
    auto n = inner_->try_read(straight_span(buf));
    // Counts only when a read took place and succeeded; otherwise the framing state stays as it
    // was.
    if (n && *n) count_straight(**n);
    return n;
}

// Reading the socket directly would overtake bytes still queued here, so both buffers must be
// empty. Once the read side is open it stays so, because no state follows Raw.
boost::asio::ip::tcp::socket* HttpInboundStream::splice_socket(SpliceSide side) {
    if (side == SpliceSide::Read &&
        (state_ != State::Raw || pending_pos_ < pending_.size() || !inbuf_.empty()))
        return nullptr;
    return inner_->splice_socket(side);
}

}  // namespace vintrel::proxy::http
