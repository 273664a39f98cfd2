// What a multiplexed connection holds for the readers of its streams: the chunks the receive loop
// queued for them, each with its share of the connection's byte budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "common/bounded_queue.h"
#include "common/proxy_stream.h"

namespace vintrel::proxy::amux {

// Bytes received on one connection that no stream has read yet, over all its streams. The wire has
// no flow control, so past this the connection's receive direction waits for its readers; a
// stream's own queue (16 chunks) stops it first when one stream alone does not read.
inline constexpr std::size_t kQueuedBytesLimit = 4 << 20;
// What a queued chunk costs besides its payload, so that empty frames are paid for too.
inline constexpr std::size_t kChunkOverhead = 64;

// The bytes a connection holds for its streams' readers.
class QueueBudget {
public:
    explicit QueueBudget(std::size_t limit) : limit_(limit), room_(1) {}

    // Takes `cost` if it fits; with nothing held anything fits, so one chunk is always possible.
    bool try_take(std::size_t cost);
    void give_back(std::size_t cost);
    // Waits until something was given back since the last wait; false once closed.
    Task<bool> wait_for_room();
    void close() { room_.close(); }
    std::size_t used() const { return used_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    common::BoundedQueue<std::monostate> room_;  // one pending wake-up at most
};

// One received payload with its share of the budget, given back when the chunk goes (read to its
// end, or dropped with its queue). An empty chunk is the end of data.
class Chunk {
public:
    Chunk() = default;
    Chunk(Bytes data, std::shared_ptr<QueueBudget> budget, std::size_t cost)
        : data(std::move(data)), budget_(std::move(budget)), cost_(cost) {}
    Chunk(Chunk&& other) noexcept
        : data(std::move(other.data)),
          budget_(std::move(other.budget_)),
          cost_(std::exchange(other.cost_, 0)) {}
    Chunk& operator=(Chunk&& other) noexcept;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { release(); }

    Bytes data;

private:
    void release();

    std::shared_ptr<QueueBudget> budget_;
    std::size_t cost_ = 0;
};

using ChunkQueue = common::BoundedQueue<Chunk>;

}  // namespace vintrel::proxy::amux
