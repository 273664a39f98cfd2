// Relay copying between two streams.
#pragma once

#include "common/proxy_stream.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace vintrel::common {

// A zero-filled buffer of exactly `size` bytes, or "new buffer failed: <reason>" when the memory
// cannot be had.
Result<Bytes> alloc_copy_buffer(std::size_t size);

// Reads once from `stream` into `buf`, waiting at most `wait`. nullopt: the wait ran out, and no
// byte was taken from the stream (the protocols' "initial payload" read of the client's stream).
Task<Result<std::optional<std::size_t>>> read_within(ProxyStream& stream, ByteSpan buf,
                                                     std::chrono::steady_clock::duration wait);

// Copies a to b (the uplink) and b to a (the downlink) at the same time, each direction through
// its own buffer of `buffer_size` bytes. A direction ends at its reader's end of stream, after
// everything read was written and its writer flushed and shut down. Once one direction has ended
// the other gets at most its time-out more (`uplink_timeout` for a to b, `downlink_timeout` for
// b to a); a direction cut by its time-out still shuts its writer down. There is no idle limit.
// Returns the bytes written each way, or the first error of either direction. `a`'s new tunnel (see
// ProxyStream::new_tunnel), while it still counts, ends with the first byte of the answer (b to a)
// or that direction's end.
Task<Result<std::pair<std::uint64_t, std::uint64_t>>> copy_bidirectional_with_timeout(
    ProxyStream& a, ProxyStream& b, std::size_t buffer_size,
    std::chrono::steady_clock::duration uplink_timeout,
    std::chrono::steady_clock::duration downlink_timeout);

}  // namespace vintrel::common
