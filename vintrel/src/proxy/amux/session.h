// One multiplexed connection: the opening end (MuxConnector, used by the multiplexer outbound) and
// the accepting end (MuxAcceptor, used by the multiplexer inbound), each running a receive loop
// and a send loop over its framed transport, and the MuxStream both hand out. A MuxStream is an
// ordinary ProxyStream, so the relay and every protocol layer run over it unchanged.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/abort_handle.h"
#include "common/async_mutex.h"
#include "common/bounded_queue.h"
#include "proxy/amux/frame.h"

namespace vintrel::proxy::amux {

inline constexpr const char* kTarget = "vintrel::proxy::amux";
// How long a stream's table entry outlives the end of both its directions, so that frames still on
// their way for it are dropped rather than opening a new stream.
inline constexpr std::chrono::seconds kForgetDelay{4};

// The peer chooses the ids of the streams it opens, so the accepting end holds at most this many
// on one connection (streams that ended count until they are forgotten); data for one more is
// answered with a FIN and dropped.
inline constexpr std::size_t kMaxAcceptedStreams = 1024;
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

// Stream id → the chunk queue of that stream. An entry leaves 4 s after both directions of its
// stream have ended (a FIN passed each way, or the stream was dropped), or when a session task
// ends and clears the table; its queue is closed then, and the stream's reads end. A stream whose
// peer never sends its FIN is forgotten `half_closed_bound` after its first end: by then the
// relay's own time-outs have ended its session. The lock is only ever held for a look or a
// change, never across a wait.
class StreamTable {
public:
    enum class End { LocalFin, PeerFin, Dropped };
    // What an end that passed means for the table. No queue: the id is unknown.
    struct EndSeen {
        std::shared_ptr<ChunkQueue> chunks;
        bool end_of_data = false;  // the first FIN from the peer
        bool start_sweep = false;  // something is to be forgotten and no sweep runs: start one
    };

    explicit StreamTable(std::chrono::steady_clock::duration half_closed_bound);
    // Entries left when the last holder goes are closed too, so no stream waits forever.
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    // None: unknown. A dropped stream's is closed, so what still comes for it is dropped.
    std::shared_ptr<ChunkQueue> find(std::uint16_t id) const;
    // `serial`: for Dropped, the stream's own (an id may have been opened again since).
    EndSeen ended(std::uint16_t id, End what, std::uint64_t serial = 0);
    // Forgets what is due; the time of the next one, or none (the sweep then ends).
    std::optional<std::chrono::steady_clock::time_point> sweep(
        std::chrono::steady_clock::time_point now);
    void clear();
    std::size_t size() const;
    bool contains(std::uint16_t id) const;
    // Adds `id` (replacing and closing an older entry); the new entry's serial.
    std::uint64_t insert(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks);

    // Held by the connector while it counts the entries and adds one in one step.
    mutable std::mutex mutex;
    std::size_t size_locked() const { return streams_.size(); }
    bool contains_locked(std::uint16_t id) const { return streams_.contains(id); }
    std::uint64_t insert_locked(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks);

private:
    struct Entry {
        std::shared_ptr<ChunkQueue> chunks;
        std::uint64_t serial = 0;
        bool local_fin = false;
        bool peer_fin = false;  // a repeated one ends nothing more
        bool forgetting = false;
        bool bounded = false;
    };
    // Each delay is the same for every entry, so each list is in the order of its times.
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::uint16_t id;
        std::uint64_t serial;
    };
    bool queue_locked(std::deque<Due>& list, std::chrono::steady_clock::duration delay,
                      std::uint16_t id, std::uint64_t serial);

    const std::chrono::steady_clock::duration half_closed_bound_;
    std::unordered_map<std::uint16_t, Entry> streams_;
    std::deque<Due> to_forget_;  // both ways ended: kForgetDelay after that
    std::deque<Due> to_bound_;   // one way ended: half_closed_bound_ after that
    std::uint64_t next_serial_ = 1;
    bool sweeping_ = false;
};

// How long the other direction of a stream may go on after one has ended before its entry goes
// anyway: the relay's longer time-out and a forget delay on each side of it.
std::chrono::steady_clock::duration half_closed_bound();

// What the streams of a connection learn of it without holding its table.
struct ConnectionSignals {
    std::atomic<std::uint64_t> frames_received{0};
    // The receive loop waits for a reader (the budget or a stream's full queue).
    std::atomic<bool> receive_waits{false};
    // A stream opened on it heard nothing in time: it opens no more streams.
    std::atomic<bool> retired{false};
};

class MuxStream;

// What a session's tasks, its forget tasks and its connector share.
struct SessionState {
    explicit SessionState(boost::asio::any_io_executor ex)
        : executor(std::move(ex)), table(half_closed_bound()) {}

    // Ends every wait inside the session (readers, writers, the loops, the acceptor's taker).
    // The engine's scheduler does this for the sessions still open when it is destroyed: a wait
    // in one of these queues is no operation of the scheduler, and a coroutine waiting in a
    // queue that its own frame holds (a relay reading its stream) would otherwise never go.
    void close_all();

    boost::asio::any_io_executor executor;  // runs the sweep of the table
    StreamTable table;
    std::weak_ptr<FrameQueue> frames;
    std::weak_ptr<common::BoundedQueue<std::unique_ptr<MuxStream>>> accepted;  // acceptor only
    std::shared_ptr<QueueBudget> budget = std::make_shared<QueueBudget>(kQueuedBytesLimit);
    std::shared_ptr<ConnectionSignals> signals = std::make_shared<ConnectionSignals>();
    std::atomic<std::uint64_t> received_bytes{0};  // connector side only
    std::atomic<bool> recv_done{false};
    std::atomic<bool> send_done{false};
};

// A uniformly random 16-bit value from a freshly seeded generator.
std::uint16_t random_u16();

class MuxStream final : public ProxyStream {
public:
    // `session`: told when the stream is dropped; `serial`: its entry in the session's table.
    MuxStream(std::shared_ptr<ChunkQueue> chunks, FrameSender frames, std::uint16_t session_id,
              std::uint16_t stream_id, std::weak_ptr<SessionState> session = {},
              std::uint64_t serial = 0);
    // Ends the stream towards the peer unless shutdown already did (what was gathered goes out
    // first), however the session on it ended, so the peer's side never waits for an end that
    // cannot come. What was queued for reading goes at once; the table entry stays until it is
    // forgotten, and what still arrives is dropped.
    ~MuxStream() override;

    // For a stream opened on a connection already in use, which may have gone silent since its
    // last frame (a peer that froze): unless the connection receives something within `timeout`
    // of now, the read waiting for it fails (timed out) and the connection is retired.
    void expect_answer_within(std::shared_ptr<ConnectionSignals> signals,
                              std::chrono::steady_clock::duration timeout);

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
    Result<std::size_t> take_chunk(std::optional<Chunk> chunk, ByteSpan buf);
    Task<Result<std::optional<Chunk>>> recv_chunk();
    Task<Result<std::optional<Chunk>>> next_chunk();
    bool connection_heard() const;
    Task<Result<void>> send_frame(MuxFrame frame);
    Task<Result<void>> push_gathered();

    std::shared_ptr<ChunkQueue> chunks_;
    FrameSender frames_;
    Bytes gather_;     // written with `more`, reported as written, not yet queued
    Chunk remainder_;  // keeps its share of the budget until it is read
    std::size_t remainder_pos_ = 0;
    bool fin_sent_ = false;
    // Set while the stream waits for the connection's first word after it was opened.
    std::shared_ptr<ConnectionSignals> awaiting_;
    std::uint64_t frames_at_open_ = 0;
    std::chrono::steady_clock::time_point answer_deadline_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<SessionState> session_;
    std::uint64_t serial_;
    std::uint16_t session_id_;
    std::uint16_t stream_id_;
};

struct ConnectorLimits {
    std::uint32_t max_accepts = 0;
    std::uint32_t concurrency = 0;
    std::uint64_t max_recv_bytes = 0;  // 0: no limit
    std::uint64_t max_lifetime = 0;    // seconds, 0: no limit
    // How long a stream opened on a connection in use waits for the connection to say anything
    // (none: no limit).
    std::optional<std::chrono::steady_clock::duration> answer_timeout = std::nullopt;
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

    // A new stream, or nothing when a limit, the end of the session, a used-up id space or a busy
    // connection stops it. Never waits: a connection whose receive direction waits for a reader,
    // or whose frame queue is full, is busy, and the caller goes elsewhere. `in_use`: the
    // connection was not made for this stream, so the stream waits for it only for the answer
    // time-out.
    std::unique_ptr<MuxStream> new_stream(bool in_use = false);
    // Done, or a limit reached (or retired) with none of its streams still open: the pool lets it
    // go.
    bool is_spent() const;
    // Its receive direction waits for one of its readers, or its frame queue for the peer.
    bool busy() const;
    // Bytes received and not yet read, over all its streams.
    std::size_t queued_bytes() const { return state_->budget->used(); }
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
    // Bytes received and not yet read, over all its streams.
    std::size_t queued_bytes() const { return state_->budget->used(); }
    std::uint16_t id() const { return id_; }

private:
    std::shared_ptr<SessionState> state_;
    std::shared_ptr<AcceptQueue> accepted_;
    std::shared_ptr<FrameQueue> frames_;
    std::uint16_t id_;
    common::AbortOnDrop tasks_;  // the receive and the send loop
};

}  // namespace vintrel::proxy::amux
