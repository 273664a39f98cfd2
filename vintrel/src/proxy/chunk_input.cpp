#include "proxy/chunk_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vintrel::proxy {

ByteSpan ChunkInput::room(std::size_t need, bool waiting) {
    if (pos_ == end_) pos_ = end_ = 0;
    const std::size_t held = end_ - pos_;
    const std::size_t want = std::max(need, waiting ? kWaitingRoom : streaming_);
    if (cap_ < want && held == 0 && spare_.cap >= want) {
        buf_ = std::move(spare_.buf);
        cap_ = std::exchange(spare_.cap, 0);
        pos_ = end_ = 0;
    } else if (cap_ < want) {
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
    // Dry for now: the spare goes whatever is held.
    spare_ = Block{};
    if (pos_ != end_) return;
    buf_.reset();
    cap_ = 0;
    pos_ = end_ = 0;
}

ChunkInput::Block ChunkInput::take_front(std::size_t n, std::size_t& offset) {
    const std::size_t rest = end_ - pos_ - n;
    auto fresh = [this](std::size_t need) {
        if (spare_.cap >= need) return std::exchange(spare_, Block{});
        const std::size_t cap = std::max(need, kWaitingRoom);
        return Block{std::make_unique_for_overwrite<std::uint8_t[]>(cap), cap};
    };
    if (rest > n) {
        Block out = fresh(n);
        std::memcpy(out.buf.get(), buf_.get() + pos_, n);
        pos_ += n;
        offset = 0;
        return out;
    }
    Block out{std::move(buf_), cap_};
    offset = pos_;
    cap_ = 0;
    pos_ = end_ = 0;
    if (rest > 0) {
        Block b = fresh(std::max(rest, streaming_));
        buf_ = std::move(b.buf);
        cap_ = b.cap;
        std::memcpy(buf_.get(), out.buf.get() + offset + n, rest);
        end_ = rest;
    }
    return out;
}

void ChunkInput::give_back(Block b) {
    if (b.cap > spare_.cap) spare_ = std::move(b);
}

}  // namespace vintrel::proxy
