#include "proxy/amux/session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "app/logger.h"
#include "common/random.h"
#include "option/option.h"

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kIdSpace = std::size_t{1} << 16;

struct AcceptContext {
    std::shared_ptr<MuxAcceptor::AcceptQueue> queue;
    FrameSender frames;
    std::uint16_t acceptor_id;
};

std::shared_ptr<ChunkQueue> new_chunk_queue() {
    return std::make_shared<ChunkQueue>(option::amux_stream_channel_size());
}

Task<void> mux_forget_stream_later(std::shared_ptr<SessionState> state, std::uint16_t id) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kForgetDelay);
    co_await timer.async_wait(asio::use_awaitable);
    auto guard = co_await state->table.mutex.lock();
    state->table.erase_locked(id);
}

void forget_later(const asio::any_io_executor& ex, const std::shared_ptr<SessionState>& state,
                  std::uint16_t id) {
    // Not tied to the session: it holds the table and finishes even after the session ended.
    common::spawn_abortable(ex, mux_forget_stream_later(state, id));
}

Task<void> end_session_task(const std::shared_ptr<SessionState>& state, std::atomic<bool>* done) {
    if (done) done->store(true);
    auto guard = co_await state->table.mutex.lock();
    state->table.clear_locked();
}

// Delivers one chunk to the stream of `id`, if the table knows it; the table stays locked while
// the stream's queue has no room, in frame order with everything else the loop delivers.
Task<void> deliver(SessionState& state, std::uint16_t id, Bytes chunk, bool count) {
    auto guard = co_await state.table.mutex.lock();
    auto it = state.table.streams.find(id);
    if (it == state.table.streams.end()) co_return;  // unknown or forgotten: dropped, not counted
    auto queue = it->second;
    if (count) state.received_bytes.fetch_add(chunk.size());
    // A closed queue is a dropped stream: its data goes nowhere.
    co_await queue->send(std::move(chunk));
}

Task<void> mux_receive_loop(asio::any_io_executor ex, MuxFrameReader reader,
                            std::shared_ptr<SessionState> state, bool connector,
                            std::optional<AcceptContext> accept) {
    for (;;) {
        auto frame = co_await reader.next();
        if (!frame) {
            VLOG_DEBUG(kTarget, "receiving frame failed: {}", frame.error().message);
            break;
        }
        if (frame->type == MuxFrame::Type::Fin) {
            co_await deliver(*state, frame->stream_id, Bytes{}, false);
            forget_later(ex, state, frame->stream_id);
            continue;
        }
        if (accept) {
            bool known = false;
            {
                auto guard = co_await state->table.mutex.lock();
                known = state->table.streams.contains(frame->stream_id);
            }
            if (!known) {
                auto chunks = new_chunk_queue();
                auto stream = std::make_unique<MuxStream>(chunks, accept->frames,
                                                          accept->acceptor_id, frame->stream_id);
                {
                    auto guard = co_await state->table.mutex.lock();
                    state->table.erase_locked(frame->stream_id);
                    state->table.streams.emplace(frame->stream_id, std::move(chunks));
                }
                if (!co_await accept->queue->send(std::move(stream))) break;
            }
        }
        co_await deliver(*state, frame->stream_id, std::move(frame->payload), connector);
    }
    if (accept) accept->queue->close();
    co_await end_session_task(state, connector ? &state->recv_done : nullptr);
}

Task<void> mux_send_loop(asio::any_io_executor ex, std::shared_ptr<FrameQueue> frames,
                         MuxFrameWriter writer, std::shared_ptr<SessionState> state,
                         bool connector) {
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
        if (frame->type == MuxFrame::Type::Fin) forget_later(ex, state, frame->stream_id);
        if (!co_await writer.send(*frame, true)) break;
        need_flush = true;
    }
    co_await end_session_task(state, connector ? &state->send_done : nullptr);
}

// Both loops of a session in one task, so on one strand: they share the stream below (a TLS
// stream, say), which takes a read and a write at once from two tasks, never from two threads.
Task<void> mux_session_tasks(Task<void> receive, Task<void> send) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(receive) && std::move(send));
}

}  // namespace

StreamTable::~StreamTable() {
    clear_locked();
}

void StreamTable::clear_locked() {
    for (auto& [id, q] : streams) q->close();
    streams.clear();
}

void StreamTable::erase_locked(std::uint16_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    it->second->close();
    streams.erase(it);
}

std::uint16_t random_u16() {
    auto gen = common::os_seeded_generator();
    return static_cast<std::uint16_t>(common::uniform_between(gen, 0, 0xFFFF));
}

// ---- MuxStream ------------------------------------------------------------------------------

MuxStream::MuxStream(std::shared_ptr<ChunkQueue> chunks, FrameSender frames,
                     std::uint16_t session_id, std::uint16_t stream_id)
    : chunks_(std::move(chunks)),
      frames_(std::move(frames)),
      session_id_(session_id),
      stream_id_(stream_id) {
    VLOG_TRACE(kTarget, "new mux stream {} (session {})", stream_id_, session_id_);
}

MuxStream::~MuxStream() {
    closed_->store(true);
    chunks_->close();
    VLOG_TRACE(kTarget, "drop mux stream {} (session {})", stream_id_, session_id_);
}

std::size_t MuxStream::take_remainder(ByteSpan buf) {
    const std::size_t n = std::min(buf.size(), remainder_.size() - remainder_pos_);
    if (n) std::memcpy(buf.data(), remainder_.data() + remainder_pos_, n);
    remainder_pos_ += n;
    if (remainder_pos_ == remainder_.size()) {
        // The chunk's buffer goes with its last byte: an idle stream holds none.
        remainder_ = Bytes{};
        remainder_pos_ = 0;
    }
    return n;
}

Result<std::size_t> MuxStream::take_chunk(std::optional<Bytes> chunk, ByteSpan buf) {
    if (!chunk) return fail(mux_broken_pipe());
    const std::size_t n = std::min(buf.size(), chunk->size());
    if (n) std::memcpy(buf.data(), chunk->data(), n);
    if (n < chunk->size()) {
        remainder_ = std::move(*chunk);
        remainder_pos_ = n;
    }
    return n;
}

Task<Result<std::size_t>> MuxStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    if (remainder_pos_ < remainder_.size()) co_return take_remainder(buf);
    std::optional<Bytes> chunk;
    try {
        chunk = co_await chunks_->recv();
    } catch (const boost::system::system_error& e) {
        co_return fail(IoError::from_code(e.code()));
    }
    co_return take_chunk(std::move(chunk), buf);
}

std::optional<Result<std::size_t>> MuxStream::try_read(ByteSpan buf) {
    if (buf.empty()) return std::size_t{0};
    if (remainder_pos_ < remainder_.size()) return take_remainder(buf);
    if (auto chunk = chunks_->try_recv()) return take_chunk(std::move(chunk), buf);
    if (chunks_->is_closed() && chunks_->size() == 0) return take_chunk(std::nullopt, buf);
    return std::nullopt;
}

// Queues the frame, waiting for room; "broken pipe" once the send loop is gone.
Task<Result<void>> MuxStream::send_frame(MuxFrame frame) {
    bool queued = false;
    try {
        queued = co_await frames_.queue().send(std::move(frame));
    } catch (const boost::system::system_error& e) {
        co_return fail(IoError::from_code(e.code()));
    }
    if (!queued) co_return fail(mux_broken_pipe());
    co_return Result<void>{};
}

Task<Result<void>> MuxStream::push_gathered() {
    if (gather_.empty()) co_return Result<void>{};
    auto sent = frames_.queue().try_send(MuxFrame::data(stream_id_, std::exchange(gather_, {})));
    if (sent) co_return Result<void>{};
    if (sent.error().first == common::SendError::Closed) co_return fail(mux_broken_pipe());
    gather_ = std::move(sent.error().second.payload);
    // The wait gets a copy: the gathered bytes were reported as written, and a flush given up
    // while it waits must not take them along.
    auto r = co_await send_frame(MuxFrame::data(stream_id_, gather_));
    if (!r) co_return fail(std::move(r.error()));
    gather_ = Bytes{};
    co_return Result<void>{};
}

Task<Result<std::size_t>> MuxStream::write(ConstByteSpan buf) {
    if (buf.empty()) {
        // An empty frame after what was gathered: the peer reads it as the end of data.
        if (auto f = co_await push_gathered(); !f) co_return fail(std::move(f.error()));
        auto r = co_await send_frame(MuxFrame::data(stream_id_, {}));
        if (!r) co_return fail(std::move(r.error()));
        co_return std::size_t{0};
    }
    const std::size_t take = std::min(buf.size(), MAX_STREAM_FRAME_DATA_LEN - gather_.size());
    Bytes payload(gather_);  // a copy, as in push_gathered
    payload.insert(payload.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
    auto r = co_await send_frame(MuxFrame::data(stream_id_, std::move(payload)));
    if (!r) co_return fail(std::move(r.error()));
    gather_ = Bytes{};
    co_return take;
}

std::optional<Result<std::size_t>> MuxStream::try_write(ConstByteSpan buf, bool more) {
    if (buf.empty()) {
        if (!gather_.empty()) return std::nullopt;  // write() sends both in order
        auto sent = frames_.queue().try_send(MuxFrame::data(stream_id_, {}));
        if (sent) return std::size_t{0};
        if (sent.error().first == common::SendError::Closed)
            return Result<std::size_t>(fail(mux_broken_pipe()));
        return std::nullopt;
    }
    const std::size_t before = gather_.size();
    const std::size_t room = (more ? kGatherLimit : MAX_STREAM_FRAME_DATA_LEN) - before;
    const std::size_t take = std::min(buf.size(), room);
    auto part = buf.first(take);
    if (more && before + take < kGatherLimit) {
        if (before == 0) gather_.reserve(kGatherLimit);
        gather_.insert(gather_.end(), part.begin(), part.end());
        return take;
    }
    Bytes payload;
    if (before == 0) {
        payload.assign(part.begin(), part.end());
    } else {
        gather_.insert(gather_.end(), part.begin(), part.end());
        payload = std::exchange(gather_, {});
    }
    auto sent = frames_.queue().try_send(MuxFrame::data(stream_id_, std::move(payload)));
    if (sent) return take;
    if (sent.error().first == common::SendError::Closed)
        return Result<std::size_t>(fail(mux_broken_pipe()));
    // No room: nothing of this call was taken, and what was gathered stays.
    if (before != 0) {
        gather_ = std::move(sent.error().second.payload);
        gather_.resize(before);
    }
    return std::nullopt;
}

Task<Result<void>> MuxStream::flush() {
    co_return co_await push_gathered();
}

Task<Result<void>> MuxStream::shutdown() {
    if (auto f = co_await push_gathered(); !f) co_return f;
    auto r = co_await send_frame(MuxFrame::fin(stream_id_));
    if (!r) co_return fail(std::move(r.error()));
    co_return Result<void>{};
}

// ---- MuxConnector ---------------------------------------------------------------------------

MuxConnector::MuxConnector(const asio::any_io_executor& executor, ProxyStreamPtr transport,
                           ConnectorLimits limits)
    : state_(std::make_shared<SessionState>()),
      limits_(limits),
      created_at_(std::chrono::steady_clock::now()),
      id_(random_u16()) {
    std::shared_ptr<ProxyStream> below(std::move(transport));
    auto queue = std::make_shared<FrameQueue>(option::amux_frame_channel_size());
    frames_.emplace(queue);
    tasks_ = common::AbortOnDrop(common::spawn_abortable(
        executor, mux_session_tasks(
                      mux_receive_loop(executor, MuxFrameReader(below), state_, true, std::nullopt),
                      mux_send_loop(executor, queue, MuxFrameWriter(below), state_, true))));
    VLOG_TRACE(kTarget, "new mux connector {} (max_accepts: {}, concurrency: {})", id_,
               limits_.max_accepts, limits_.concurrency);
}

MuxConnector::~MuxConnector() {
    // Streams still held by their sessions fail their next write at once rather than filling a
    // queue that nobody drains any more.
    frames_->queue().close();
    VLOG_TRACE(kTarget, "drop mux connector {}", id_);
}

bool MuxConnector::limit_reached_locked() const {
    if (accepts_ >= limits_.max_accepts) return true;
    if (limits_.max_recv_bytes != 0 && state_->received_bytes.load() >= limits_.max_recv_bytes)
        return true;
    if (limits_.max_lifetime != 0) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - created_at_);
        if (static_cast<std::uint64_t>(age.count()) >= limits_.max_lifetime) return true;
    }
    return false;
}

bool MuxConnector::any_open_locked() const {
    return std::any_of(opened_streams_.begin(), opened_streams_.end(),
                       [](const auto& f) { return !f->load(); });
}

bool MuxConnector::is_spent() const {
    std::lock_guard lk(mutex_);
    return done_ || (limit_reached_locked() && !any_open_locked());
}

Task<std::unique_ptr<MuxStream>> MuxConnector::new_stream() {
    {
        std::lock_guard lk(mutex_);
        if (done_) co_return nullptr;
        if (limit_reached_locked() && !any_open_locked()) co_return nullptr;
        if (state_->recv_done.load() || state_->send_done.load()) {
            done_ = true;
            co_return nullptr;
        }
        if (limits_.max_recv_bytes != 0 &&
            state_->received_bytes.load() >= limits_.max_recv_bytes) {
            VLOG_DEBUG(kTarget, "exceeding allowed received bytes ({}): {}", id_,
                       limits_.max_recv_bytes);
            co_return nullptr;
        }
        if (limits_.max_lifetime != 0) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - created_at_);
            if (static_cast<std::uint64_t>(age.count()) >= limits_.max_lifetime) {
                VLOG_DEBUG(kTarget, "exceeding allowed lifetime ({}): {}s", id_,
                           limits_.max_lifetime);
                co_return nullptr;
            }
        }
    }
    auto guard = co_await state_->table.mutex.lock();
    std::lock_guard lk(mutex_);
    const std::size_t entries = state_->table.streams.size();
    if (accepts_ >= limits_.max_accepts) {
        if (entries == 0) done_ = true;
        VLOG_DEBUG(kTarget, "exceeding allowed accpets ({}): {}", id_, limits_.max_accepts);
        co_return nullptr;
    }
    if (entries >= limits_.concurrency) {
        VLOG_DEBUG(kTarget, "exceeding allowed concurrency ({}): {}", id_, limits_.concurrency);
        co_return nullptr;
    }
    if (entries >= kIdSpace) co_return nullptr;  // every id is in use
    // Drawn again until free: a live id handed out twice would mix two sessions' bytes.
    std::uint16_t stream_id = random_u16();
    while (state_->table.streams.contains(stream_id)) stream_id = random_u16();
    auto chunks = new_chunk_queue();
    auto stream = std::make_unique<MuxStream>(chunks, *frames_, id_, stream_id);
    opened_streams_.push_back(stream->closed_flag());
    state_->table.streams.emplace(stream_id, std::move(chunks));
    ++accepts_;
    co_return stream;
}

// ---- MuxAcceptor ----------------------------------------------------------------------------

MuxAcceptor::MuxAcceptor(const asio::any_io_executor& executor, ProxyStreamPtr transport)
    : accepted_(std::make_shared<AcceptQueue>(option::amux_accept_channel_size())),
      frames_(std::make_shared<FrameQueue>(option::amux_frame_channel_size())),
      id_(random_u16()) {
    std::shared_ptr<ProxyStream> below(std::move(transport));
    auto state = std::make_shared<SessionState>();
    tasks_ = common::AbortOnDrop(common::spawn_abortable(
        executor,
        mux_session_tasks(mux_receive_loop(executor, MuxFrameReader(below), state, false,
                                           AcceptContext{accepted_, FrameSender(frames_), id_}),
                          mux_send_loop(executor, frames_, MuxFrameWriter(below), state, false))));
    VLOG_TRACE(kTarget, "new mux acceptor {}", id_);
}

MuxAcceptor::~MuxAcceptor() {
    accepted_->close();
    frames_->close();
    VLOG_TRACE(kTarget, "drop mux acceptor {}", id_);
}

Task<std::unique_ptr<MuxStream>> MuxAcceptor::accept() {
    auto s = co_await accepted_->recv();
    if (!s) co_return nullptr;
    co_return std::move(*s);
}

}  // namespace vintrel::proxy::amux
