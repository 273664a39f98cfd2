#include "proxy/ws/stream.h"

#include "common/crypto.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <span>

#include "common/log.h"

namespace vintrel::proxy::ws {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vintrel::proxy::ws::stream";

// Room for a full batch from below plus the largest control frame left over in front of it.
constexpr std::size_t kInput = 64 * 1024 + 256;
// How much one write takes into one message.
constexpr std::size_t kMaxWriteChunk = 1 << 20;
// Framed bytes held back for the stream below before try_write says "would wait".
constexpr std::size_t kBacklog = 256 * 1024;

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;

IoError broken_pipe() {
    return IoError(ErrorKind::Interrupted, "broken pipe");
}

// Masking keys must not let one frame's key predict the next (RFC 6455, 10.3: on a road without
// TLS a web page chooses the bytes being masked), so they come from the crypto random source, in
// batches: a frame costs no system call.
std::uint32_t mask_key() {
    constexpr std::size_t kBatch = 1024;
    struct Batch {
        std::array<std::uint32_t, kBatch> keys{};
        std::size_t next = kBatch;
    };
    thread_local Batch batch;
    if (batch.next == kBatch) {
        auto bytes = std::as_writable_bytes(std::span(batch.keys));
        if (common::crypto::random_bytes(
                std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()))) {
            batch.next = 0;
        } else {
            // The library's source failed: this one key from the system's, and a new batch is
            // asked for next time.
            return std::random_device{}();
        }
    }
    return batch.keys[batch.next++];
}

// dst = src XOR the key, starting at key byte `pos`; src and dst may be the same.
void apply_mask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                const std::uint8_t key[4], std::size_t& pos) {
    std::uint8_t pattern_bytes[8];
    for (std::size_t i = 0; i < 8; ++i) pattern_bytes[i] = key[(pos + i) & 3];
    std::uint64_t pattern;
    std::memcpy(&pattern, pattern_bytes, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= pattern;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ key[(pos + i) & 3];
    pos = (pos + n) & 3;
}

std::uint64_t be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

WebSocketStream::WebSocketStream(ProxyStreamPtr inner, Role role, Bytes already_read)
    : inner_(std::move(inner)), role_(role), in_(std::max(kInput, already_read.size())) {
    std::copy(already_read.begin(), already_read.end(), in_.begin());
    in_end_ = already_read.size();
}

Result<WebSocketStream::Taken> WebSocketStream::take_input(ByteSpan buf, bool may_answer_ping) {
    if (read_error_) return fail(*read_error_);
    if (closed_) return Taken{close_owed_ && !may_answer_ping ? Step::Blocked : Step::Got, 0};
    auto protocol_error = [&](std::string_view why) -> Result<Taken> {
        VLOG_DEBUG(kTarget, "websocket protocol error: {}", why);
        read_error_ = broken_pipe();
        return fail(broken_pipe());
    };
    std::size_t n = 0;
    while (n < buf.size()) {
        const std::size_t avail = in_end_ - in_pos_;
        if (payload_left_ > 0) {
            if (avail == 0) break;
            const std::size_t k = static_cast<std::size_t>(
                std::min<std::uint64_t>(payload_left_, std::min(avail, buf.size() - n)));
            if (masked_) {
                apply_mask(buf.data() + n, in_.data() + in_pos_, k, mask_, mask_pos_);
            } else {
                std::memcpy(buf.data() + n, in_.data() + in_pos_, k);
            }
            in_pos_ += k;
            payload_left_ -= k;
            n += k;
            continue;
        }
        // At a frame header.
        if (avail < 2) break;
        const std::uint8_t* p = in_.data() + in_pos_;
        const bool fin = (p[0] & 0x80) != 0;
        const std::uint8_t opcode = p[0] & 0x0F;
        const bool masked = (p[1] & 0x80) != 0;
        std::uint64_t len = p[1] & 0x7F;
        const std::size_t len_bytes = len == 126 ? 2 : len == 127 ? 8 : 0;
        const std::size_t head = 2 + len_bytes + (masked ? 4 : 0);
        if (avail < head) break;
        if (len_bytes) len = be(p + 2, len_bytes);
        if ((p[0] & 0x70) != 0) return protocol_error("reserved bits set");

        if ((opcode & 0x08) != 0) {
            if (!fin || len > 125) return protocol_error("bad control frame");
            if (avail < head + len) break;
            if (opcode == kClose) {
                in_pos_ += head + len;
                closed_ = true;
                return Taken{Step::Got, n};  // the end shows on the next read
            }
            if (opcode == kPing) {
                // The answer is written under the writer's lock, which only an awaited read waits
                // for.
                if (n > 0) break;
                if (!may_answer_ping) return Taken{Step::Blocked, 0};
                pong_.assign(p + head, p + head + len);
                if (masked) {
                    std::size_t pos = 0;
                    apply_mask(pong_.data(), pong_.data(), pong_.size(), p + head - 4, pos);
                }
                in_pos_ += head + len;
                return Taken{Step::AnswerPing, 0};
            }
            if (opcode == kPong) {
                in_pos_ += head + len;
                continue;
            }
            return protocol_error("unknown control opcode");
        }
        if (opcode == kText) {
            read_error_ = IoError(ErrorKind::Interrupted, "invalid frame");
            return fail(*read_error_);
        }
        if (opcode == kContinuation ? !in_message_ : (opcode != kBinary || in_message_))
            return protocol_error("unexpected data frame");
        if (len > kMaxFrame) return protocol_error("frame too large");
        const std::uint64_t before = opcode == kBinary ? 0 : message_size_;
        if (before + len > kMaxMessage) return protocol_error("message too large");
        message_size_ = before + len;
        in_message_ = !fin;
        masked_ = masked;
        if (masked) std::memcpy(mask_, p + head - 4, 4);
        mask_pos_ = 0;
        payload_left_ = len;
        in_pos_ += head;
    }
    if (n > 0) return Taken{Step::Got, n};
    return Taken{Step::NeedInput, 0};
}

Result<void> WebSocketStream::fill_with(Result<std::size_t> n) {
    // A read abandoned by its caller (a time-out, a lost race) took nothing from the stream
    // below: the connection is as good as before, so the failure is not kept.
    if (!n && n.error().kind == ErrorKind::Cancelled) return fail(std::move(n.error()));
    if (!n) {
        VLOG_DEBUG(kTarget, "websocket read failed: {}", n.error().message);
        read_error_ = broken_pipe();
        return fail(broken_pipe());
    }
    if (*n == 0) {
        // No close message: the connection broke off.
        read_error_ = broken_pipe();
        return fail(broken_pipe());
    }
    in_end_ += *n;
    return {};
}

void WebSocketStream::compact_input() {
    if (in_pos_ == 0) return;
    std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
}

std::optional<Result<void>> WebSocketStream::try_fill() {
    compact_input();
    auto n = inner_->try_read(ByteSpan(in_).subspan(in_end_));
    if (!n) return std::nullopt;
    return fill_with(std::move(*n));
}

std::optional<Result<std::size_t>> WebSocketStream::try_read(ByteSpan buf) {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
        auto t = take_input(buf, false);
        if (!t) return fail(std::move(t.error()));
        if (t->step == Step::Got) {
            VLOG_TRACE(kTarget, "poll_read {} bytes", t->n);
            return t->n;
        }
        if (t->step != Step::NeedInput) return std::nullopt;
        auto f = try_fill();
        if (!f) return std::nullopt;
        if (!*f) return fail(std::move(f->error()));
    }
}

Task<Result<std::size_t>> WebSocketStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        if (closed_ && close_owed_) {
            // The peer closed after our shutdown: answer its close and end the stream below.
            auto guard = co_await write_lock_.lock();
            if (close_owed_) {
                frame_close();
                close_owed_ = false;
                if (close_grace_) close_grace_->cancel();
                // The peer's close ended the connection in order; a peer that closed its socket
                // right after it (v2ray's server does) refuses our answer, which changes nothing:
                // the end is still a clean one, and must not reach the client as a reset.
                auto d = co_await drain();
                if (d) d = co_await inner_->shutdown();
                if (!d)
                    VLOG_DEBUG(kTarget, "websocket close answer not delivered: {}",
                               d.error().message);
            }
            continue;
        }
        if (!pong_.empty()) {
            // A writer that holds the lock may be waiting for the stream below: it answers once
            // that wait ends (frame_pong), and reading goes on meanwhile. Otherwise the answer
            // goes now; nothing is handed out yet, so a cancelled wait here loses no byte.
            if (auto guard = write_lock_.try_lock()) {
                frame_pong();
                if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
                if (auto f = co_await inner_->flush(); !f) co_return fail(broken_pipe());
                continue;
            }
        }
        auto t = take_input(buf, true);
        if (!t) co_return fail(std::move(t.error()));
        if (t->step == Step::Got && t->n == 0 && close_owed_) continue;
        if (t->step == Step::Got) {
            VLOG_TRACE(kTarget, "poll_read {} bytes", t->n);
            co_return t->n;
        }
        if (t->step == Step::AnswerPing) continue;
        compact_input();
        auto n = co_await inner_->read(ByteSpan(in_).subspan(in_end_));
        if (auto f = fill_with(std::move(n)); !f) co_return fail(std::move(f.error()));
    }
}

void WebSocketStream::frame(std::uint8_t opcode, ConstByteSpan a, ConstByteSpan b) {
    const std::uint64_t len = a.size() + b.size();
    std::uint8_t head[14];
    std::size_t h = 0;
    head[h++] = static_cast<std::uint8_t>(0x80 | opcode);
    const std::uint8_t mask_bit = role_ == Role::Client ? 0x80 : 0x00;
    if (len < 126) {
        head[h++] = static_cast<std::uint8_t>(mask_bit | len);
    } else if (len <= 0xFFFF) {
        head[h++] = mask_bit | 126;
        head[h++] = static_cast<std::uint8_t>(len >> 8);
        head[h++] = static_cast<std::uint8_t>(len);
    } else {
        head[h++] = mask_bit | 127;
        for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(len >> (8 * i));
    }
    std::uint8_t key[4] = {};
    if (role_ == Role::Client) {
        const std::uint32_t k = mask_key();
        std::memcpy(key, &k, 4);
        std::memcpy(head + h, key, 4);
        h += 4;
    }
    const std::size_t start = out_.size();
    out_.resize(start + h + len);
    std::uint8_t* dst = out_.data() + start;
    std::memcpy(dst, head, h);
    dst += h;
    if (role_ == Role::Client) {
        // Clients mask every frame (RFC 6455, 5.3).
        std::size_t pos = 0;
        apply_mask(dst, a.data(), a.size(), key, pos);
        apply_mask(dst + a.size(), b.data(), b.size(), key, pos);
    } else {
        if (!a.empty()) std::memcpy(dst, a.data(), a.size());
        if (!b.empty()) std::memcpy(dst + a.size(), b.data(), b.size());
    }
}

void WebSocketStream::frame_pong() {
    if (pong_.empty() || close_sent_) return;
    frame(kPong, pong_, {});
    pong_.clear();
}

void WebSocketStream::frame_message(ConstByteSpan extra) {
    frame(kBinary, gather_, extra);
    gather_.clear();
}

Result<bool> WebSocketStream::try_push(bool more) {
    frame_pong();
    while (out_pos_ < out_.size()) {
        auto w = inner_->try_write(ConstByteSpan(out_).subspan(out_pos_), more);
        if (!w) return false;
        if (!*w) {
            VLOG_DEBUG(kTarget, "websocket write failed: {}", w->error().message);
            return fail(broken_pipe());
        }
        if (**w == 0) return fail(broken_pipe());
        out_pos_ += **w;
    }
    out_.clear();
    out_pos_ = 0;
    return true;
}

Task<Result<void>> WebSocketStream::drain() {
    while (out_pos_ < out_.size()) {
        auto w = co_await inner_->write(ConstByteSpan(out_).subspan(out_pos_));
        if (!w) {
            VLOG_DEBUG(kTarget, "websocket write failed: {}", w.error().message);
            co_return fail(broken_pipe());
        }
        if (*w == 0) co_return fail(broken_pipe());
        out_pos_ += *w;
        // The write below points into out_ no longer: a ping answered meanwhile follows.
        frame_pong();
    }
    out_.clear();
    out_pos_ = 0;
    co_return Result<void>{};
}

std::optional<Result<std::size_t>> WebSocketStream::try_write(ConstByteSpan buf, bool more) {
    if (buf.empty()) return std::size_t{0};
    auto guard = write_lock_.try_lock();
    if (!guard) return std::nullopt;
    if (close_sent_) return fail(broken_pipe());
    if (out_pos_ < out_.size()) {
        auto pushed = try_push(true);
        if (!pushed) return fail(std::move(pushed.error()));
        if (!*pushed && out_.size() - out_pos_ >= kBacklog) return std::nullopt;
    }
    const std::size_t take = std::min(buf.size(), kMaxWriteChunk);
    VLOG_TRACE(kTarget, "poll_write {} bytes", take);
    if (more && take < kGather && gather_.size() + take <= kGather) {
        gather_.insert(gather_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
        return take;
    }
    frame_message(buf.first(take));
    if (auto pushed = try_push(more); !pushed) return fail(std::move(pushed.error()));
    return take;
}

Task<Result<std::size_t>> WebSocketStream::write(ConstByteSpan buf) {
    auto guard = co_await write_lock_.lock();
    if (close_sent_) co_return fail(broken_pipe());
    const std::size_t take = std::min(buf.size(), kMaxWriteChunk);
    VLOG_TRACE(kTarget, "poll_write {} bytes", take);
    frame_message(buf.first(take));
    if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
    co_return take;
}

Task<Result<void>> WebSocketStream::send_held() {
    if (!gather_.empty()) frame_message({});
    frame_pong();
    do {
        if (auto d = co_await drain(); !d) co_return d;
        if (auto f = co_await inner_->flush(); !f) {
            VLOG_DEBUG(kTarget, "websocket flush failed: {}", f.error().message);
            co_return fail(broken_pipe());
        }
        // A ping answered while the flush waited.
        frame_pong();
    } while (out_pos_ < out_.size());
    co_return Result<void>{};
}

Task<Result<void>> WebSocketStream::flush() {
    auto guard = co_await write_lock_.lock();
    co_return co_await send_held();
}

WebSocketStream::~WebSocketStream() {
    if (close_sent_ || !inner_) return;
    // What try_write gathered was reported as written: it leaves now, as far as the stream below
    // takes it without waiting, on either side.
    if (!gather_.empty()) frame_message({});
    // Best effort: a connection dropped without our close still ends, only less politely.
    if (role_ == Role::Client) frame_close();
    if (out_pos_ < out_.size()) (void)try_push(false);
    // What did not go is lost, but never silently: no close message follows it, so the peer's
    // read of this connection fails instead of ending.
    if (out_pos_ < out_.size())
        VLOG_DEBUG(kTarget, "websocket dropped with {} framed bytes the stream below refused",
                   out_.size() - out_pos_);
}

void WebSocketStream::frame_close() {
    // Normal closure (1000): the peer's reader sees the end of the stream after every byte.
    static constexpr std::uint8_t kNormalClosure[] = {0x03, 0xE8};
    frame(kClose, kNormalClosure, {});
    close_sent_ = true;
}

Task<Result<void>> WebSocketStream::shutdown() {
    auto guard = co_await write_lock_.lock();
    if (!closed_ && !close_sent_) {
        // The peer's close, when it comes, is answered by the read side.
        close_owed_ = true;
        if (auto sent = co_await send_held(); !sent) co_return sent;
        // A client sends no close of its own here (see the header).
        if (role_ == Role::Client) co_return Result<void>{};
        // The client gets a moment to close first: common clients take a server's close for a
        // failure and drop what they have not yet passed on. Ours follows the grace otherwise.
        guard.unlock();
        if (close_owed_) {
            asio::steady_timer grace(co_await asio::this_coro::executor, kCloseGrace);
            close_grace_ = &grace;
            co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
            close_grace_ = nullptr;
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                co_return fail(ErrorKind::Cancelled, "shutdown cancelled");
        }
        guard = co_await write_lock_.lock();
        if (!close_owed_) co_return Result<void>{};  // the client's close was answered
    }
    if (!close_sent_) {
        if (!gather_.empty()) frame_message({});
        frame_close();
    }
    close_owed_ = false;
    if (auto d = co_await drain(); !d) co_return d;
    if (auto s = co_await inner_->shutdown(); !s) {
        VLOG_DEBUG(kTarget, "websocket shutdown failed: {}", s.error().message);
        co_return fail(broken_pipe());
    }
    co_return Result<void>{};
}

}  // namespace vintrel::proxy::ws
