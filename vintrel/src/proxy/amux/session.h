// One multiplexed connection: the opening end (MuxConnector, used by the multiplexer outbound) and
// the accepting end (MuxAcceptor, used by the multiplexer inbound), each running a receive loop
// and a send loop over its framed transport, and the MuxStream both hand out. A MuxStream is an
// ordinary ProxyStream, so the relay and every protocol layer run over it unchanged.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/abort_handle.h"
#include "common/async_mutex.h"
#include "common/bounded_queue.h"
#include "proxy/amux/frame.h"

namespace vintrel::proxy::amux {

inline constexpr const char* kTarget = "vintrel::proxy::amux";
// How long a stream's table entry outlives a FIN in either direction.
inline constexpr std::chrono::seconds kForgetDelay{4};

using ChunkQueue = common::BoundedQueue<Bytes>;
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

// Stream id → the chunk queue of that stream. An entry leaves 4 s after a FIN (or when a session
// task ends and clears the table); its queue is closed then, and the stream's reads end.
struct StreamTable {
    common::AsyncMutex mutex;
    std::unordered_map<std::uint16_t, std::shared_ptr<ChunkQueue>> streams;

    // Entries left when the last holder goes are closed too, so no stream waits forever.
    ~StreamTable();
    void clear_locked();
    void erase_locked(std::uint16_t id);
};

// What a session's tasks, its forget tasks and its connector share.
struct SessionState {
    StreamTable table;
    std::atomic<std::uint64_t> received_bytes{0};  // connector side only
    std::atomic<bool> recv_done{false};
    std::atomic<bool> send_done{false};
};

// A uniformly random 16-bit value from a freshly seeded generator.
std::uint16_t random_u16();

class MuxStream final : public ProxyStream {
  public:
    MuxStream(std::shared_ptr<ChunkQueue> chunks, FrameSender frames, std::uint16_t session_id,
              std::uint16_t stream_id);
    // Sends nothing to the peer: the table entry stays, and what still arrives is dropped.
    ~MuxStream() override;

    // Queued chunks in frame order; an empty chunk (the peer's FIN or an empty data frame) is the
    // end of data; once the table entry is gone, "broken pipe".
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    // At most 65,535 bytes (gathered ones first) as one data frame; "broken pipe" once the
    // session's send loop is gone.
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    // Queues what try_write gathered.
    Task<Result<void>> flush() override;
    // Queues what was gathered, then the FIN; reading may go on until the entry is forgotten.
    Task<Result<void>> shutdown() override;

    // A chunk already queued is handed out, and a frame goes into the frame queue when it has room.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // With `more`, writes are gathered into frames of kGatherLimit bytes: the relay's chunks are
    // a few KiB, and a frame per chunk would cost the send loop a queue trip and a frame head each.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;

    static constexpr std::size_t kGatherLimit = 16 * 1024;

    std::uint16_t stream_id() const { return stream_id_; }
    std::uint16_t session_id() const { return session_id_; }
    const std::shared_ptr<std::atomic<bool>>& closed_flag() const { return closed_; }

  private:
    std::size_t take_remainder(ByteSpan buf);
    Result<std::size_t> take_chunk(std::optional<Bytes> chunk, ByteSpan buf);
    Task<Result<void>> send_frame(MuxFrame frame);
    Task<Result<void>> push_gathered();

    std::shared_ptr<ChunkQueue> chunks_;
    FrameSender frames_;
    Bytes gather_;  // written with `more`, reported as written, not yet queued
    Bytes remainder_;
    std::size_t remainder_pos_ = 0;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    std::uint16_t session_id_;
    std::uint16_t stream_id_;
};

struct ConnectorLimits {
    std::uint32_t max_accepts = 0;
    std::uint32_t concurrency = 0;
    std::uint64_t max_recv_bytes = 0;  // 0: no limit
    std::uint64_t max_lifetime = 0;    // seconds, 0: no limit
};

class MuxConnector {
  public:
    // Starts the session's receive and send loops, one task on a strand of `executor`.
    MuxConnector(const boost::asio::any_io_executor& executor, ProxyStreamPtr transport,
                 ConnectorLimits limits);
    // Aborts the loops, which closes the connection.
    ~MuxConnector();
    MuxConnector(const MuxConnector&) = delete;
    MuxConnector& operator=(const MuxConnector&) = delete;

    // A new stream, or nothing when a limit, the end of the session or a used-up id space stops it.
    Task<std::unique_ptr<MuxStream>> new_stream();
    // Done, or a limit reached with none of its streams still open: the pool lets it go.
    bool is_spent() const;
    std::uint16_t id() const { return id_; }

  private:
    bool limit_reached_locked() const;
    bool any_open_locked() const;

    std::shared_ptr<SessionState> state_;
    std::optional<FrameSender> frames_;
    ConnectorLimits limits_;
    std::chrono::steady_clock::time_point created_at_;
    std::uint16_t id_;
    common::AbortOnDrop tasks_;  // the receive and the send loop

    mutable std::mutex mutex_;  // guards what follows
    std::vector<std::shared_ptr<std::atomic<bool>>> opened_streams_;
    std::uint32_t accepts_ = 0;
    bool done_ = false;
};

class MuxAcceptor {
  public:
    using AcceptQueue = common::BoundedQueue<std::unique_ptr<MuxStream>>;

    MuxAcceptor(const boost::asio::any_io_executor& executor, ProxyStreamPtr transport);
    ~MuxAcceptor();
    MuxAcceptor(const MuxAcceptor&) = delete;
    MuxAcceptor& operator=(const MuxAcceptor&) = delete;

    // The next stream the peer opened; null once the receive loop has ended and none is waiting.
    Task<std::unique_ptr<MuxStream>> accept();
    std::uint16_t id() const { return id_; }

  private:
    std::shared_ptr<AcceptQueue> accepted_;
    std::shared_ptr<FrameQueue> frames_;
    std::uint16_t id_;
    common::AbortOnDrop tasks_;  // the receive and the send loop
};

}  // namespace vintrel::proxy::amux
