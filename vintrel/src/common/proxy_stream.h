// The owned byte stream every inbound hands to the dispatcher and every outbound layer wraps.
#pragma once

#include "common/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vintrel {

template <class T>
using Task = boost::asio::awaitable<T>;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<std::uint8_t>;
using ConstByteSpan = std::span<const std::uint8_t>;

// Implementations keep any partially consumed input inside the object, never only in a coroutine
// frame, so a read abandoned at a suspension point (a time-out, a lost race) loses no byte.
class ProxyStream {
public:
    virtual ~ProxyStream() = default;

    // Reads at most buf.size() bytes; 0 means the end of the stream (for a non-empty buf).
    virtual Task<Result<std::size_t>> read(ByteSpan buf) = 0;
    // Writes some of buf; returns the count accepted (0 only for an empty buf).
    virtual Task<Result<std::size_t>> write(ConstByteSpan buf) = 0;
    virtual Task<Result<void>> flush() = 0;
    // Ends the sending direction.
    virtual Task<Result<void>> shutdown() = 0;
    // Default: writes the first non-empty buffer through write().
    virtual Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs);
    virtual bool is_write_vectored() const { return false; }

    // Non-blocking forms for copy loops. A value is what read / write would have completed with;
    // nothing means the call would have had to wait, and then nothing was consumed or sent. A
    // stream without such a fast path (the default) always answers nothing, and the caller falls
    // back to the awaitable form.
    virtual std::optional<Result<std::size_t>> try_read(ByteSpan buf);
    // `more`: the caller has further bytes to write at once, so the stream may hold a partial
    // packet back until the next write or flush. A caller that passes it must flush before it
    // waits for anything.
    virtual std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more);
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// Writes all of buf or fails; a write that accepts nothing fails with kind write zero.
Task<Result<void>> write_all(ProxyStream& s, ConstByteSpan buf);
// Fills buf completely or fails with kind unexpected end.
Task<Result<void>> read_exact(ProxyStream& s, ByteSpan buf);

}  // namespace vintrel
