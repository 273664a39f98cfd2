// What the two loops of a multiplexed connection, its streams and its connector or acceptor share.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/bounded_queue.h"
#include "proxy/amux/frame.h"
#include "proxy/amux/queue_budget.h"
#include "proxy/amux/stream_table.h"

namespace vintrel::proxy::amux {

inline constexpr const char* kTarget = "vintrel::proxy::amux";

using FrameQueue = common::BoundedQueue<MuxFrame>;

// A sending end of a session's frame queue. Copies share one token: when the last copy is gone
// the queue closes, and the send loop ends once it has written what is queued.
class FrameSender {
public:
    explicit FrameSender(std::shared_ptr<FrameQueue> queue)
        : queue_(queue), token_(std::make_shared<Token>(std::move(queue))) {}
    FrameQueue& queue() const { return *queue_; }

private:
    struct Token {
        explicit Token(std::shared_ptr<FrameQueue> q) : queue(std::move(q)) {}
        ~Token() { queue->close(); }
        std::shared_ptr<FrameQueue> queue;
    };
    std::shared_ptr<FrameQueue> queue_;
    std::shared_ptr<Token> token_;
};

// What the streams of a connection learn of it without holding its table.
struct ConnectionSignals {
    std::atomic<std::uint64_t> frames_received{0};
    // The receive loop waits for a reader (the budget or a stream's full queue).
    std::atomic<bool> receive_waits{false};
    // A stream opened on it heard nothing in time: it opens no more streams.
    std::atomic<bool> retired{false};
};

class MuxStream;
using AcceptQueue = common::BoundedQueue<std::unique_ptr<MuxStream>>;

// What a session's tasks, its table's sweep, its streams and its connector or acceptor share.
struct SessionState {
    explicit SessionState(boost::asio::any_io_executor ex,
                          std::chrono::steady_clock::duration forget_delay = kForgetDelay)
        : executor(std::move(ex)), table(half_closed_bound(), forget_delay) {}

    // Ends every wait inside the session (readers, writers, the loops, the acceptor's taker).
    // The engine's scheduler does this for the sessions still open when it is destroyed: a wait
    // in one of these queues is no operation of the scheduler, and a coroutine waiting in a
    // queue that its own frame holds (a relay reading its stream) would otherwise never go.
    void close_all();

    boost::asio::any_io_executor executor;  // runs the sweep of the table
    StreamTable table;
    std::weak_ptr<FrameQueue> frames;
    std::weak_ptr<AcceptQueue> accepted;  // acceptor only
    std::shared_ptr<QueueBudget> budget = std::make_shared<QueueBudget>(kQueuedBytesLimit);
    std::shared_ptr<ConnectionSignals> signals = std::make_shared<ConnectionSignals>();
    std::atomic<std::uint64_t> received_bytes{0};  // connector side only
    std::atomic<bool> recv_done{false};
    std::atomic<bool> send_done{false};
};

// A uniformly random 16-bit value from a freshly seeded generator.
std::uint16_t random_u16();

// A new stream's chunk queue, of the configured capacity.
std::shared_ptr<ChunkQueue> new_chunk_queue();

// One direction of `id` ended, or its stream was dropped (`serial`: the dropped stream's entry).
// An id the table does not know costs nothing, so FINs for made-up ids are free, and a repeated
// FIN changes nothing.
StreamTable::EndSeen stream_ended(const std::shared_ptr<SessionState>& state, std::uint16_t id,
                                  StreamTable::End what, std::uint64_t serial = 0);

}  // namespace vintrel::proxy::amux
