// The owned byte stream every inbound hands to the dispatcher and every outbound layer wraps.
#pragma once

#include "common/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vintrel {

namespace common {
class NewTunnel;
}

template <class T>
using Task = boost::asio::awaitable<T>;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<std::uint8_t>;
using ConstByteSpan = std::span<const std::uint8_t>;

// Implementations keep any partially consumed input inside the object, never only in a coroutine
// frame, so a read abandoned at a suspension point (a time-out, a lost race) loses no byte.
//
// One task may read while another writes (the relay does exactly that); neither form of either
// direction is ever called by two tasks at once.
//
// The fast path. Copy loops (the relay) call try_read / try_write first and fall back to the
// awaitable form only when those answer "would wait"; every flush costs them a trip through the
// event loop and, on a socket, a system call. So every layer follows these rules:
//  - try_read answers with bytes whenever it can hand some over without waiting: bytes it holds
//    already (decoded plaintext, a chunk read ahead, bytes put back), or what it can make out of
//    what the stream below gives through its own try_read at once. It answers nothing only when
//    the stream below would have to be waited for, and then nothing was consumed.
//  - try_write accepts bytes whenever it can without waiting, handing what it makes of them to the
//    stream below through that stream's try_write. Once it has taken bytes it never answers
//    nothing for them: output the stream below refuses for now stays in the layer (at most one
//    batch of it; while that batch is held, try_write answers nothing) and leaves with the next
//    write, flush or shutdown.
//  - With `more`, a layer gathers small writes into full records or frames and passes `more` on
//    below; without it, it seals what it gathered and hands everything down at once.
//  - flush() seals and sends whatever the layer holds, then flushes the stream below. Only after a
//    flush are written bytes sure to be on their way; write and try_write may hold them.
//  - A layer answers "would wait" from a fast form only because the stream below would have to be
//    waited for, never because it has no fast path of its own: a layer that always answers nothing
//    makes the relay flush after every chunk that crosses it.
//  - Buffers a layer needs only while bytes stream (read-ahead, gathering) are taken when bytes
//    flow and released when the direction runs dry, so an idle connection holds none of them.
//
// The zero-copy path. Between two plain TCP sockets the relay moves bytes inside the kernel
// (splice through a pipe) instead of copying them through user space twice. It does so only while
// every layer on both ends names the socket through splice_socket: a layer that passes one side's
// bytes unchanged to or from the socket below and holds none of them right now forwards the call;
// one that still holds bytes (read ahead, put back, gathered, a head to hand out) answers none
// until they have gone the ordinary way; every layer that changes the bytes keeps the default.
enum class SpliceSide : std::uint8_t { Read, Write };

class ProxyStream {
public:
    virtual ~ProxyStream() = default;

    // Reads at most buf.size() bytes; 0 means the end of the stream (for a non-empty buf).
    virtual Task<Result<std::size_t>> read(ByteSpan buf) = 0;
    // Writes some of buf; returns the count accepted (0 only for an empty buf).
    virtual Task<Result<std::size_t>> write(ConstByteSpan buf) = 0;
    // Sends everything written so far on its way, through every layer below.
    virtual Task<Result<void>> flush() = 0;
    // Ends the sending direction (after what was written, gathered bytes included).
    virtual Task<Result<void>> shutdown() = 0;
    // Default: writes the first non-empty buffer through write().
    virtual Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs);
    virtual bool is_write_vectored() const { return false; }

    // Non-blocking forms for copy loops (see the rules above). A value is what read / write would
    // have completed with; nothing means the call would have had to wait, and then nothing was
    // consumed or sent. The default always answers nothing and suits only a stream that cannot
    // do better (a pipe to another task, a test double).
    virtual std::optional<Result<std::size_t>> try_read(ByteSpan buf);
    // `more`: the caller has further bytes to write at once, so the stream may hold a partial
    // record or packet back until the next write or flush. A caller that passes it must flush
    // before it waits for anything.
    virtual std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more);

    // The socket this side's bytes can be moved through directly (see above); the default: none.
    virtual boost::asio::ip::tcp::socket* splice_socket(SpliceSide side);
    // n bytes went through that socket past this layer (on the read side, 0 is its end of stream):
    // pass-through layers forward it, counting layers count it as if they had been read or written.
    virtual void spliced(SpliceSide side, std::size_t n);

    // The new tunnel of the connection this stream carries (see common::NewTunnel), which the
    // relay ends with the answer's first byte: the accepted connection owns it, and every layer
    // over one stream passes the call on to it. The default: none (an outbound's stream, a stream
    // born inside the engine such as one of the many over a multiplexed connection).
    virtual common::NewTunnel* new_tunnel() { return nullptr; }
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// A layer over another stream that passes every call on to it unchanged. Wrappers derive from it
// and override only the calls they change, so a call added to ProxyStream is passed on here once
// and no wrapper turns a fast path off by missing it. One that changes write changes
// write_vectored too (ProxyStream's own writes the first buffer through write), and one that holds
// or changes a side's bytes answers for that side's splice_socket (see the rules above).
class ForwardingStream : public ProxyStream {
public:
    explicit ForwardingStream(ProxyStreamPtr inner) : inner_(std::move(inner)) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override { return inner_->read(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override { return inner_->write(buf); }
    Task<Result<void>> flush() override { return inner_->flush(); }
    Task<Result<void>> shutdown() override { return inner_->shutdown(); }
    Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
        return inner_->write_vectored(bufs);
    }
    bool is_write_vectored() const override { return inner_->is_write_vectored(); }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        return inner_->try_read(buf);
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override {
        return inner_->try_write(buf, more);
    }
    boost::asio::ip::tcp::socket* splice_socket(SpliceSide side) override {
        return inner_->splice_socket(side);
    }
    void spliced(SpliceSide side, std::size_t n) override { inner_->spliced(side, n); }
    common::NewTunnel* new_tunnel() override { return inner_->new_tunnel(); }

protected:
    ProxyStreamPtr inner_;  // the stream below
};

// Writes all of buf or fails; a write that accepts nothing fails with kind write zero.
Task<Result<void>> write_all(ProxyStream& s, ConstByteSpan buf);
// Fills buf completely or fails with kind unexpected end.
Task<Result<void>> read_exact(ProxyStream& s, ByteSpan buf);

}  // namespace vintrel
