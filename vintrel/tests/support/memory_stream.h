// In-memory streams for tests.
//   auto [a, b] = make_memory_pipe(ex, 64);   // duplex, 64 bytes of buffer per direction
//   ScriptedStream s({bytes("HTTP/1.1 200"), bytes(" OK\r\n")});   // fixed reads, recorded writes
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include "common/bounded_queue.h"
#include "common/proxy_stream.h"

namespace vintrel::test {

inline Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// One end of a memory pipe. Reads take what the other end wrote (at least one byte, or 0 at the
// end); writes wait while the other end's buffer is full. Bytes sit in the queues, never in a
// coroutine frame, so a cancelled read or write loses nothing it did not report.
class MemoryStream final : public ProxyStream {
public:
    using Queue = common::BoundedQueue<std::uint8_t>;

    MemoryStream(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    // The peer reads the end of the stream, and its writes fail from now on.
    ~MemoryStream() override {
        out_->close();
        in_->close();
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        std::optional<std::uint8_t> first;
        try {
            first = co_await in_->recv();
        } catch (const boost::system::system_error& e) {
            co_return fail(IoError::from_code(e.code()));
        }
        if (!first) co_return std::size_t{0};
        buf[0] = *first;
        std::size_t n = 1;
        while (n < buf.size()) {
            auto b = in_->try_recv();
            if (!b) break;
            buf[n++] = *b;
        }
        co_return n;
    }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (buf.empty()) co_return std::size_t{0};
        if (write_closed_) co_return fail(ErrorKind::BrokenPipe, "write after shutdown");
        bool sent = false;
        try {
            sent = co_await out_->send(buf[0]);
        } catch (const boost::system::system_error& e) {
            co_return fail(IoError::from_code(e.code()));
        }
        if (!sent) co_return fail(ErrorKind::BrokenPipe, "broken pipe");
        std::size_t n = 1;
        while (n < buf.size() && out_->try_send(buf[n])) ++n;
        co_return n;
    }

    // What the queues give or take at once, like a socket's non-blocking calls.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        if (buf.empty()) return Result<std::size_t>(std::size_t{0});
        // Closed before an empty look: nothing can arrive any more.
        const bool closed = in_->is_closed();
        std::size_t n = 0;
        while (n < buf.size()) {
            auto b = in_->try_recv();
            if (!b) break;
            buf[n++] = *b;
        }
        if (n == 0 && !closed) return std::nullopt;
        return Result<std::size_t>(n);
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool /*more*/) override {
        if (buf.empty()) return Result<std::size_t>(std::size_t{0});
        if (write_closed_)
            return Result<std::size_t>(fail(ErrorKind::BrokenPipe, "write after shutdown"));
        std::size_t n = 0;
        while (n < buf.size()) {
            auto sent = out_->try_send(buf[n]);
            if (!sent) {
                if (sent.error().first == common::SendError::Closed && n == 0)
                    return Result<std::size_t>(fail(ErrorKind::BrokenPipe, "broken pipe"));
                break;
            }
            ++n;
        }
        if (n == 0) return std::nullopt;
        return Result<std::size_t>(n);
    }

    Task<Result<void>> flush() override { co_return Result<void>{}; }

    Task<Result<void>> shutdown() override {
        write_closed_ = true;
        out_->close();
        co_return Result<void>{};
    }

private:
    std::shared_ptr<Queue> in_;
    std::shared_ptr<Queue> out_;
    bool write_closed_ = false;
};

// Two connected ends; each direction buffers up to `capacity` bytes. The executor is accepted
// for symmetry with real connections: the ends complete on the executor of whoever awaits them.
inline std::pair<ProxyStreamPtr, ProxyStreamPtr> make_memory_pipe(
    const boost::asio::any_io_executor& /*executor*/, std::size_t capacity) {
    auto ab = std::make_shared<MemoryStream::Queue>(capacity);
    auto ba = std::make_shared<MemoryStream::Queue>(capacity);
    return {std::make_unique<MemoryStream>(ba, ab), std::make_unique<MemoryStream>(ab, ba)};
}

// A stream whose reads hand out fixed chunks in order (a chunk may be split by a short buffer,
// never merged with the next), then the end of the stream or `final_error`. Writes are recorded;
// `max_write` caps how much one write accepts, to exercise short-write handling.
class ScriptedStream final : public ProxyStream {
public:
    explicit ScriptedStream(std::deque<Bytes> reads, std::size_t max_write = SIZE_MAX,
                            std::optional<IoError> final_error = std::nullopt)
        : reads_(std::move(reads)), max_write_(max_write), final_error_(std::move(final_error)) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override { co_return take(buf); }
    // Every chunk is there at once, so the non-blocking read is the same read.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override { return take(buf); }

    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (shut_down_) co_return fail(ErrorKind::BrokenPipe, "write after shutdown");
        std::size_t n = std::min(buf.size(), max_write_);
        written_.insert(written_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }

    Task<Result<void>> flush() override {
        ++flushes_;
        co_return Result<void>{};
    }

    Task<Result<void>> shutdown() override {
        shut_down_ = true;
        co_return Result<void>{};
    }

    const Bytes& written() const { return written_; }
    bool is_shut_down() const { return shut_down_; }
    int flushes() const { return flushes_; }

private:
    Result<std::size_t> take(ByteSpan buf) {
        if (buf.empty()) return std::size_t{0};
        while (!reads_.empty() && reads_.front().empty()) reads_.pop_front();
        if (reads_.empty()) {
            if (final_error_) return fail(*final_error_);
            return std::size_t{0};
        }
        Bytes& chunk = reads_.front();
        std::size_t n = std::min(buf.size(), chunk.size());
        std::memcpy(buf.data(), chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    std::deque<Bytes> reads_;
    std::size_t max_write_;
    std::optional<IoError> final_error_;
    Bytes written_;
    bool shut_down_ = false;
    int flushes_ = 0;
};

// Takes every write at once (non-blocking too) and hands out `input` to reads (then the end),
// counting the awaited calls: in a relay those are the ones that may take a trip through the event
// loop.
class SinkStream final : public ProxyStream {
public:
    explicit SinkStream(Bytes input = {}) : input_(std::move(input)) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override {
        ++awaited_reads;
        co_return take(buf);
    }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override { return take(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        ++awaited_writes;
        co_return accept(buf);
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool) override {
        if (stall_every > 0 && ++calls % stall_every == 0) return std::nullopt;
        return accept(buf);
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }

    Bytes received;
    int awaited_reads = 0, awaited_writes = 0;
    // A choppy stream below: short writes, and every stall_every-th non-blocking one refused.
    std::size_t max_take = SIZE_MAX;
    int stall_every = 0;
    int calls = 0;

private:
    Result<std::size_t> accept(ConstByteSpan buf) {
        const std::size_t n = std::min(buf.size(), max_take);
        received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t take(ByteSpan buf) {
        const std::size_t n = std::min(buf.size(), input_.size() - pos_);
        if (n > 0) std::memcpy(buf.data(), input_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Bytes input_;
    std::size_t pos_ = 0;
};

// Takes a short first non-blocking write and then refuses every further one; awaited writes take
// everything (a stream below that stalls part-way into a chunk).
class StallingStream final : public ProxyStream {
public:
    Task<Result<std::size_t>> read(ByteSpan) override { co_return std::size_t{0}; }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        got.insert(got.end(), buf.begin(), buf.end());
        co_return buf.size();
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool) override {
        if (stalled) return std::nullopt;
        const std::size_t n = std::min<std::size_t>(buf.size(), 5);  // a short write, then a stall
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        stalled = true;
        return n;
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    Bytes got;
    bool stalled = false;
};

}  // namespace vintrel::test
