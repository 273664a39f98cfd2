/*
 * Dresses a stream as an HTTP upgrade exchange, once in each direction, and then gets out of the
 * way. The handler holds one prebuilt request prefix and shares it with each stream it wraps; the
 * stream adds its own key, the length and the first payload. Reading and writing each run a small
 * state machine that ends in Through, where calls go straight to the stream below. The awaiting
 * and the try_ calls drive the same states through the same helpers, so either kind can take up
 * what the other left half done.
 */
#include "proxy/obfs/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/crypto.h"
#include "common/random.h"

namespace vintrel::proxy::obfs {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

IoError write_zero() {
    return IoError(ErrorKind::WriteZero, "write zero byte into writer");
}

}  // namespace

SharedBytes build_obfs_request_prefix(std::string_view path, std::string_view host) {
    auto gen = common::os_seeded_generator();
    // A first draw of 103 gives 103 % 51 = 1 and an even second draw gives 0, so the agent reads
    // curl/7.1.0.
    const auto minor = static_cast<std::uint32_t>(gen()) % 51;
    const auto patch = static_cast<std::uint32_t>(gen()) & 1;
    Bytes p;
    append(p, "GET ");
    append(p, path);
    append(p, " HTTP/1.1\r\nHost: ");
    append(p, host);
    append(p, fmt::format("\r\nUser-Agent: curl/7.{}.{}", minor, patch));
    // The text stops right where the key's value belongs: start_request() appends the key and then
    // the length, so nothing may be added after this piece.
    append(p, "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-Websocket-Key: ");
    return std::make_shared<const Bytes>(std::move(p));
}

Task<Result<ProxyStreamPtr>> ObfsHttpOutboundStreamHandler::handle(const Session&, ProxyStream*,
                                                                   ProxyStreamPtr transport) const {
    if (!transport) co_return fail_other("invalid input");
    co_return std::make_unique<ObfsHttpStream>(std::move(transport), request_prefix_);
}

ObfsHttpStream::ObfsHttpStream(ProxyStreamPtr lower, SharedBytes request_prefix)
    : lower_(std::move(lower)), prefix_(std::move(request_prefix)) {
    head_.resize(OBFS_HTTP_REPLY_HEAD_MAX);
}

// ---- Read side -------------------------------------------------------------------------------

Result<ByteSpan> ObfsHttpStream::head_room() {
    // Checked before each read of the head, so the span handed out is not empty and a zero-byte
    // read can only mean the end of the stream. A head whose terminator fills the last byte still
    // passes, because the state has left HeadPending by then.
    if (head_len_ >= OBFS_HTTP_REPLY_HEAD_MAX) return fail_other("obfs response too large");
    return ByteSpan(head_).subspan(head_len_);
}

Result<void> ObfsHttpStream::took_head_bytes(std::size_t n) {
    if (n == 0) return fail_other("obfs response too short");
    // The end may straddle the bytes held before and the ones just read.
    const std::size_t from = head_len_ < 3 ? 0 : head_len_ - 3;
    head_len_ += n;
    const auto* begin = head_.data() + from;
    const auto* end = head_.data() + head_len_;
    const auto* at = std::search(begin, end, kHeadEnd.begin(), kHeadEnd.end());
    if (at != end) {
        head_pos_ = static_cast<std::size_t>(at - head_.data()) + kHeadEnd.size();
        read_state_ = ReadState::Remainder;
    }
    return {};
}

std::optional<std::size_t> ObfsHttpStream::take_remainder(ByteSpan buf) {
    const std::size_t k = std::min(buf.size(), head_len_ - head_pos_);
    std::memcpy(buf.data(), head_.data() + head_pos_, k);
    head_pos_ += k;
    // The state moves on before the check for an empty result. If k == 0 returned first, the state
    // would stay at Remainder and the loops in read() and try_read() would spin. With 10 bytes
    // left and a 4-byte buf, the calls give 4, 4 and 2, and the last one frees the buffer.
    if (head_pos_ == head_len_) {
        head_ = Bytes{};
        head_len_ = head_pos_ = 0;
        read_state_ = ReadState::Through;
    }
    // A head that ended exactly with the bytes read has nothing to hand out: never an empty read.
    if (k == 0) return std::nullopt;
    return k;
}

Task<Result<std::size_t>> ObfsHttpStream::read(ByteSpan buf) {
    // An empty buf must not enter the loop: take_remainder() would copy nothing and the Remainder
    // state would never end.
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        switch (read_state_) {
            case ReadState::HeadPending: {
                auto room = head_room();
                if (!room) co_return fail(std::move(room.error()));
                auto n = co_await lower_->read(*room);
                if (!n) co_return fail(std::move(n.error()));
                // No byte reaches the caller from this state; the loop goes round until the head
                // has ended, then serves what came after it.
                if (auto t = took_head_bytes(*n); !t) co_return fail(std::move(t.error()));
                break;
            }
            case ReadState::Remainder:
                if (auto k = take_remainder(buf)) co_return *k;
                break;
            case ReadState::Through: co_return co_await lower_->read(buf);
        }
    }
}

std::optional<Result<std::size_t>> ObfsHttpStream::try_read(ByteSpan buf) {
    using R = Result<std::size_t>;
    if (buf.empty()) return R(std::size_t{0});
    for (;;) {
        switch (read_state_) {
            case ReadState::HeadPending: {
                auto room = head_room();
                if (!room) return R(fail(std::move(room.error())));
                auto n = lower_->try_read(*room);
                // Head bytes taken in earlier rounds stay in head_, so a later read() or
                // try_read() carries on from there.
                if (!n) return std::nullopt;
                if (!*n) return n;
                if (auto t = took_head_bytes(**n); !t) return R(fail(std::move(t.error())));
                break;
            }
            case ReadState::Remainder:
                if (auto k = take_remainder(buf)) return R(*k);
                break;
            case ReadState::Through: return lower_->try_read(buf);
        }
    }
}

// ---- Write side ------------------------------------------------------------------------------

Result<void> ObfsHttpStream::start_request(ConstByteSpan buf) {
    std::array<std::uint8_t, 16> key{};
    // Drawn before any member changes: on failure the state is still RequestPending and prefix_ is
    // still held, so a later write can start again.
    if (!common::crypto::random_bytes(key)) return fail_other("crypto error");
    const std::string length = fmt::format("\r\nContent-Length: {}\r\n\r\n", buf.size());
    const std::string key_text = common::crypto::base64(key, true);
    request_.reserve(prefix_->size() + key_text.size() + length.size() + buf.size());
    request_.assign(prefix_->begin(), prefix_->end());
    append(request_, key_text);
    append(request_, length);
    request_.insert(request_.end(), buf.begin(), buf.end());
    // Gives up only this stream's share; the handler keeps its own for further streams. From here
    // on the request cannot be built again, which the state change below guards.
    prefix_.reset();
    request_written_ = 0;
    request_payload_ = buf.size();
    write_state_ = WriteState::RequestSending;
    return {};
}

ConstByteSpan ObfsHttpStream::request_rest() const {
    return ConstByteSpan(request_).subspan(request_written_);
}

Result<bool> ObfsHttpStream::took_request_bytes(const Result<std::size_t>& w) {
    if (!w) return fail(w.error());
    // A stream below that takes nothing would have us offer the same bytes for ever.
    if (*w == 0) return fail(write_zero());
    // With a 300-byte request and 200 bytes taken, this returns false and request_rest() offers
    // the last 100; once those are taken too, the buffer is freed and the result is true.
    request_written_ += *w;
    if (request_written_ < request_.size()) return false;
    request_ = Bytes{};
    write_state_ = WriteState::Through;
    return true;
}

Task<Result<std::size_t>> ObfsHttpStream::write(ConstByteSpan buf) {
    if (write_state_ == WriteState::Through) {
        if (buf.empty()) co_return std::size_t{0};
        co_return co_await lower_->write(buf);
    }
    // In RequestSending the request already holds a copy of an earlier buf, so this buf is not
    // looked at. The caller must therefore come back with the same bytes after an unanswered
    // try_write() or an abandoned write().
    if (write_state_ == WriteState::RequestPending) {
        if (auto s = start_request(buf); !s) co_return fail(std::move(s.error()));
    }
    for (;;) {
        auto done = took_request_bytes(co_await lower_->write(request_rest()));
        if (!done) co_return fail(std::move(done.error()));
        // The count is that of the payload copied into the request, not of the request's own
        // bytes, and not of the buf of a resuming call.
        if (*done) co_return request_payload_;
    }
}

std::optional<Result<std::size_t>> ObfsHttpStream::try_write(ConstByteSpan buf, bool more) {
    using R = Result<std::size_t>;
    if (write_state_ == WriteState::Through) {
        if (buf.empty()) return R(std::size_t{0});
        return lower_->try_write(buf, more);
    }
    if (write_state_ == WriteState::RequestPending) {
        if (auto s = start_request(buf); !s) return R(fail(std::move(s.error())));
    }
    for (;;) {
        auto w = lower_->try_write(request_rest(), more);
        // Part of the request may have gone out already; request_written_ remembers how much, and
        // the payload is not reported as written until the rest has followed.
        if (!w) return std::nullopt;
        auto done = took_request_bytes(*w);
        if (!done) return R(fail(std::move(done.error())));
        if (*done) return R(request_payload_);
    }
}

// Reaches only the stream below. A request that is still pending or half sent moves on through
// writes alone.
Task<Result<void>> ObfsHttpStream::flush() {
    co_return co_await lower_->flush();
}

Task<Result<void>> ObfsHttpStream::shutdown() {
    co_return co_await lower_->shutdown();
}

}  // namespace vintrel::proxy::obfs
