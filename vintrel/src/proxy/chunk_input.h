// The input buffer of a chunked, sealed stream (shadowsocks, VMess): bytes received from the
// stream below and not yet used, with room behind them for the next read from below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/proxy_stream.h"

namespace vintrel::proxy {

// The buffer exists only while bytes stream. A read that waits for the peer gets a small one
// (or one the size of the block it needs); a streaming read a large one, so a socket hands its
// bytes straight in instead of through a batch of its own; once everything held is used and the
// stream below runs dry, release_if_empty gives it back.
class ChunkInput {
public:
    // Reads from below while bytes stream ask for at least this much.
    static constexpr std::size_t kStreamingRoom = 64 * 1024;
    // What a read that waits for the peer holds, unless the block it needs is larger.
    static constexpr std::size_t kWaitingRoom = 4096;

    // `largest_block`: the largest block the reader usually needs whole (its writer's largest
    // chunk); a streaming buffer has room for that beside kStreamingRoom.
    explicit ChunkInput(std::size_t largest_block) : streaming_(kStreamingRoom + largest_block) {}

    // The received bytes not yet used.
    ByteSpan held() { return ByteSpan(buf_.get() + pos_, end_ - pos_); }
    std::size_t size() const { return end_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // n bytes were read into the last room().
    void received(std::size_t n) { end_ += n; }

    // Free room for a read from below, such that a block of `need` bytes starting at the first
    // byte held fits whole: the held bytes move to the front, or into a larger buffer, as needed.
    ByteSpan room(std::size_t need, bool waiting);
    // Gives the buffer back once it holds nothing, and the spare one at once.
    void release_if_empty();

    // A buffer handed over whole, for work that must not see its bytes move.
    struct Block {
        std::unique_ptr<std::uint8_t[]> buf;
        std::size_t cap = 0;
    };
    // Hands over a buffer holding the first n held bytes, which start at `offset` in it, and
    // consumes them. Whichever part is smaller moves: the n bytes into a buffer of their own, or
    // what is held after them into the spare buffer (or a new one), where it stays held.
    Block take_front(std::size_t n, std::size_t& offset);
    // A block no longer used comes back as the spare for the next take_front or room.
    void give_back(Block b);

private:
    std::size_t streaming_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0, end_ = 0;  // buf_[pos_, end_) is held
    Block spare_;
};

}  // namespace vintrel::proxy
