// The buffers of one QUIC stream, both ways, and the wake-ups of its reader and its writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/bounded_queue.h"
#include "common/proxy_stream.h"

namespace vintrel::proxy::quic {

inline constexpr std::size_t kStreamSendBuffer = 1024 * 1024;
// A writer that found the send buffer full wakes only once this much of it is free again, so it
// hands over a run of chunks per wake rather than one per acknowledgement.
inline constexpr std::size_t kStreamSendResume = kStreamSendBuffer / 4;
// Both stream buffers are runs of blocks of this capacity: bytes are appended without moving what
// is already there (ngtcp2 points into the send side until acknowledged), a relay's small writes
// share one allocation, and each block is freed as soon as it has been read, or acknowledged.
inline constexpr std::size_t kStreamBlock = 16 * 1024;

// A wake-up with one stored permit: a notify before the wait is not lost. Closing it wakes every
// waiter for good (the connection has ended).
using Signal = common::BoundedQueue<char>;
inline void notify(Signal& s) {
    (void)s.try_send(0);
}

struct StreamState {
    std::int64_t id = -1;
    // Receive side: bytes ngtcp2 handed us that the reader has not taken yet, from offset
    // `recv_pos` of the first block on.
    std::deque<Bytes> recv_blocks;
    std::size_t recv_pos = 0;
    std::size_t recv_held = 0;
    bool recv_fin = false;
    std::optional<std::string> recv_error;
    // Send side: ngtcp2 keeps pointers into these chunks until the peer acknowledges them; only
    // the last one grows, and never beyond the capacity it was given.
    std::deque<Bytes> chunks;
    std::uint64_t base_off = 0;  // offset of chunks.front()[0]
    // The first chunk not wholly sent (once brought up to date), and its offset.
    std::size_t cursor = 0;
    std::uint64_t cursor_off = 0;
    std::uint64_t acked_off = 0;
    std::uint64_t sent_off = 0;
    std::uint64_t end_off = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool blocked = false;  // stream flow control: wait for MAX_STREAM_DATA
    bool queued = false;   // in the write loop's ready list
    std::optional<std::string> send_error;
    bool closed = false;
    bool released = false;
    Signal readable{1};
    Signal writable{1};

    bool has_pending() const {
        return !send_error && (sent_off < end_off || (fin_requested && !fin_sent));
    }
};

// Appends to the last block while it has room, then to new ones; the bytes already there stay
// where they are.
void append_blocks(std::deque<Bytes>& blocks, const std::uint8_t* data, std::size_t len);

}  // namespace vintrel::proxy::quic
