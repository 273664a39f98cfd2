#include "proxy/chunk_input.h"

#include <algorithm>
#include <cstring>

namespace vintrel::proxy {

ByteSpan ChunkInput::room(std::size_t need, bool waiting) {
    if (pos_ == end_) pos_ = end_ = 0;
    const std::size_t held = end_ - pos_;
    const std::size_t want = std::max(need, waiting ? kWaitingRoom : streaming_);
    if (cap_ < want) {
        // Not a vector: what arrives overwrites the buffer, so zeroing it first would be wasted.
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(want);
        if (held > 0) std::memcpy(bigger.get(), buf_.get() + pos_, held);
        buf_ = std::move(bigger);
        cap_ = want;
        pos_ = 0;
        end_ = held;
    } else if (pos_ + need > cap_ ||
               cap_ - end_ < std::min(waiting ? kWaitingRoom : kStreamingRoom, cap_ - held)) {
        // The block in progress moves to the front, where it fits whole, and a read from below
        // gets no sliver of room.
        std::memmove(buf_.get(), buf_.get() + pos_, held);
        end_ = held;
        pos_ = 0;
    }
    return ByteSpan(buf_.get() + end_, cap_ - end_);
}

void ChunkInput::release_if_empty() {
    if (pos_ == end_ && buf_) {
        buf_.reset();
        cap_ = 0;
        pos_ = end_ = 0;
    }
}

}  // namespace vintrel::proxy
