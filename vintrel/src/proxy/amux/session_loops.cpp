#include "proxy/amux/session_loops.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.h"
#include "proxy/amux/acceptor.h"
#include "proxy/amux/stream.h"

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

namespace {

void end_session_task(SessionState& state, std::atomic<bool>* done) {
    if (done) done->store(true);
    state.table.clear();
}

// Set while the receive loop waits for a reader, so that new streams go to other connections.
class WaitMark {
public:
    explicit WaitMark(std::atomic<bool>& flag) : flag_(flag) {}
    WaitMark(const WaitMark&) = delete;
    WaitMark& operator=(const WaitMark&) = delete;
    ~WaitMark() {
        if (set_) flag_.store(false);
    }
    void set() {
        if (!set_) flag_.store(true);
        set_ = true;
    }

private:
    std::atomic<bool>& flag_;
    bool set_ = false;
};

// Puts one chunk into a stream's queue, within the connection's budget. It waits (holding no
// lock) for the budget or for room in the queue: that holds up this connection's receive
// direction only, as the wire has no flow control, never the table or other connections.
Task<void> deliver(SessionState& state, ChunkQueue& queue, Bytes data) {
    // A closed queue is a dropped or forgotten stream: its data goes nowhere.
    if (queue.is_closed()) co_return;
    const std::size_t cost = data.size() + kChunkOverhead;
    WaitMark waiting(state.signals->receive_waits);
    while (!state.budget->try_take(cost)) {
        waiting.set();
        if (!co_await state.budget->wait_for_room()) co_return;
    }
    auto sent = queue.try_send(Chunk(std::move(data), state.budget, cost));
    if (sent || sent.error().first == common::SendError::Closed) co_return;
    waiting.set();
    co_await queue.send(std::move(sent.error().second));
}

// The queue of a stream the peer opens with this frame, or none when the connection already holds
// as many as it may (the peer then gets a FIN for it). nullopt: the accept queue is closed.
Task<std::optional<std::shared_ptr<ChunkQueue>>> accept_stream(
    const std::shared_ptr<SessionState>& state, AcceptContext& accept, std::uint16_t id) {
    auto chunks = new_chunk_queue();
    bool refused = false;
    std::uint64_t serial = 0;
    {
        std::lock_guard lk(state->table.mutex);
        refused = state->table.size_locked() >= kMaxAcceptedStreams;
        if (!refused) serial = state->table.insert_locked(id, chunks);
    }
    if (refused) {
        VLOG_DEBUG(kTarget, "mux acceptor {} refused stream {}: {} streams open",
                   accept.acceptor_id, id, kMaxAcceptedStreams);
        (void)co_await accept.frames.queue().send(MuxFrame::fin(id));
        co_return std::shared_ptr<ChunkQueue>{};
    }
    auto stream =
        std::make_unique<MuxStream>(chunks, accept.frames, accept.acceptor_id, id, state, serial);
    if (!co_await accept.queue->send(std::move(stream))) co_return std::nullopt;
    co_return chunks;
}

}  // namespace

Task<void> mux_receive_loop(MuxFrameReader reader, std::shared_ptr<SessionState> state,
                            bool connector, std::optional<AcceptContext> accept) {
    for (;;) {
        auto frame = co_await reader.next();
        if (!frame) {
            VLOG_DEBUG(kTarget, "receiving frame failed: {}", frame.error().message);
            break;
        }
        state->signals->frames_received.fetch_add(1, std::memory_order_relaxed);
        const std::uint16_t id = frame->stream_id;
        if (frame->type == MuxFrame::Type::Fin) {
            // A FIN for an id not in the table ends nothing and is ignored.
            auto seen = stream_ended(state, id, StreamTable::End::PeerFin);
            if (seen.end_of_data) co_await deliver(*state, *seen.chunks, Bytes{});
            continue;
        }
        auto chunks = state->table.find(id);
        if (!chunks && accept) {
            auto opened = co_await accept_stream(state, *accept, id);
            if (!opened) break;
            chunks = std::move(*opened);
        }
        // Unknown on the connector side (or refused): dropped, not counted.
        if (!chunks) continue;
        if (connector) state->received_bytes.fetch_add(frame->payload.size());
        co_await deliver(*state, *chunks, std::move(frame->payload));
    }
    if (accept) accept->queue->close();
    end_session_task(*state, connector ? &state->recv_done : nullptr);
}

Task<void> mux_send_loop(std::shared_ptr<FrameQueue> frames, MuxFrameWriter writer,
                         std::shared_ptr<SessionState> state, bool connector) {
    bool need_flush = false;
    for (;;) {
        auto frame = frames->try_recv();
        if (!frame) {
            // Frames that were there at once went out with `more`: push them before waiting.
            if (need_flush) {
                if (!co_await writer.flush()) break;
                need_flush = false;
            }
            frame = co_await frames->recv();
            if (!frame) break;
        }
        if (frame->type == MuxFrame::Type::Fin)
            (void)stream_ended(state, frame->stream_id, StreamTable::End::LocalFin);
        if (!co_await writer.send(*frame, true)) break;
        need_flush = true;
    }
    end_session_task(*state, connector ? &state->send_done : nullptr);
}

Task<void> mux_session_tasks(Task<void> receive, Task<void> send) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(receive) && std::move(send));
}

}  // namespace vintrel::proxy::amux
