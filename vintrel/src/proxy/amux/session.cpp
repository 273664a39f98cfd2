#include "proxy/amux/session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "common/log.h"
#include "common/race.h"
#include "common/random.h"
#include "option/option.h"

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kIdSpace = std::size_t{1} << 16;
constexpr const char* kNoAnswer = "no answer on the multiplexed connection";

struct AcceptContext {
    std::shared_ptr<MuxAcceptor::AcceptQueue> queue;
    FrameSender frames;
    std::uint16_t acceptor_id;
};

std::shared_ptr<ChunkQueue> new_chunk_queue() {
    return std::make_shared<ChunkQueue>(option::amux_stream_channel_size());
}

// The one queue every dropped stream's entry names: closed, and so never holding anything.
const std::shared_ptr<ChunkQueue>& dropped_queue() {
    static const std::shared_ptr<ChunkQueue> queue = [] {
        auto q = std::make_shared<ChunkQueue>(1);
        q->close();
        return q;
    }();
    return queue;
}

// One task a session while its table has something to forget, never one per entry: a peer that
// opens and ends thousands of streams costs a list entry each, not a timer each. It holds no
// reference to the session: a session that ended took its table along.
Task<void> sweep_table(std::weak_ptr<SessionState> session) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto state = session.lock();
        if (!state) co_return;
        auto next = state->table.sweep(std::chrono::steady_clock::now());
        state.reset();
        if (!next) co_return;
        timer.expires_at(*next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// One direction of `id` ended, or its stream was dropped. An id the table does not know costs
// nothing, so FINs for made-up ids are free, and a repeated FIN changes nothing.
StreamTable::EndSeen stream_ended(const std::shared_ptr<SessionState>& state, std::uint16_t id,
                                  StreamTable::End what, std::uint64_t serial = 0) {
    auto seen = state->table.ended(id, what, serial);
    if (seen.start_sweep) common::spawn_abortable(state->executor, sweep_table(state));
    return seen;
}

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

// Both loops of a session in one task, so on one strand: they share the stream below (a TLS
// stream, say), which takes a read and a write at once from two tasks, never from two threads.
Task<void> mux_session_tasks(Task<void> receive, Task<void> send) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(receive) && std::move(send));
}

// The sessions alive on one execution context, closed when the context shuts down (before the
// scheduler destroys what is still queued, which then includes every wait they release).
class SessionRegistry final : public asio::execution_context::service {
public:
    using key_type = SessionRegistry;
    static asio::execution_context::id id;

    explicit SessionRegistry(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<SessionState>& state) {
        std::lock_guard lk(mutex_);
        if (sessions_.size() >= prune_at_) {
            std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, sessions_.size() * 2);
        }
        sessions_.push_back(state);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<SessionState>> sessions;
        {
            std::lock_guard lk(mutex_);
            sessions.swap(sessions_);
        }
        for (auto& w : sessions)
            if (auto state = w.lock()) state->close_all();
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<SessionState>> sessions_;
    std::size_t prune_at_ = 64;
};

asio::execution_context::id SessionRegistry::id;

void register_session(const asio::any_io_executor& executor,
                      const std::shared_ptr<SessionState>& state) {
    asio::use_service<SessionRegistry>(asio::query(executor, asio::execution::context)).add(state);
}

}  // namespace

void SessionState::close_all() {
    table.clear();
    budget->close();
    if (auto f = frames.lock()) f->close();
    if (auto a = accepted.lock()) a->close();
}

bool QueueBudget::try_take(std::size_t cost) {
    std::size_t used = used_.load();
    for (;;) {
        if (used != 0 && used + cost > limit_) return false;
        if (used_.compare_exchange_weak(used, used + cost)) return true;
    }
}

void QueueBudget::give_back(std::size_t cost) {
    used_.fetch_sub(cost);
    (void)room_.try_send(std::monostate{});
}

Task<bool> QueueBudget::wait_for_room() {
    co_return (co_await room_.recv()).has_value();
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
    if (this != &other) {
        release();
        data = std::move(other.data);
        budget_ = std::move(other.budget_);
        cost_ = std::exchange(other.cost_, 0);
    }
    return *this;
}

void Chunk::release() {
    if (budget_) budget_->give_back(cost_);
    budget_.reset();
    cost_ = 0;
}

std::chrono::steady_clock::duration half_closed_bound() {
    const auto relay = std::max(option::tcp_uplink_timeout(), option::tcp_downlink_timeout());
    return std::chrono::seconds(std::min(relay, option::kMaxSeconds)) + 2 * kForgetDelay;
}

StreamTable::StreamTable(std::chrono::steady_clock::duration half_closed_bound)
    : half_closed_bound_(half_closed_bound) {}

StreamTable::~StreamTable() {
    clear();
}

std::shared_ptr<ChunkQueue> StreamTable::find(std::uint16_t id) const {
    std::lock_guard lk(mutex);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.chunks;
}

bool StreamTable::queue_locked(std::deque<Due>& list, std::chrono::steady_clock::duration delay,
                               std::uint16_t id, std::uint64_t serial) {
    list.push_back(Due{std::chrono::steady_clock::now() + delay, id, serial});
    return !std::exchange(sweeping_, true);
}

StreamTable::EndSeen StreamTable::ended(std::uint16_t id, End what, std::uint64_t serial) {
    std::lock_guard lk(mutex);
    auto it = streams_.find(id);
    if (it == streams_.end()) return {};
    Entry& e = it->second;
    EndSeen seen{e.chunks};
    switch (what) {
        case End::LocalFin: e.local_fin = true; break;
        case End::PeerFin: seen.end_of_data = !std::exchange(e.peer_fin, true); break;
        case End::Dropped:
            if (e.serial != serial) return {};
            // Its queue goes with the stream; the entry only keeps the id taken meanwhile.
            e.chunks = dropped_queue();
            break;
    }
    const bool both = (e.local_fin && e.peer_fin) || what == End::Dropped;
    if (both && !e.forgetting) {
        e.forgetting = true;
        seen.start_sweep |= queue_locked(to_forget_, kForgetDelay, id, e.serial);
    } else if (!e.forgetting && !e.bounded) {
        e.bounded = true;
        seen.start_sweep |= queue_locked(to_bound_, half_closed_bound_, id, e.serial);
    }
    return seen;
}

std::optional<std::chrono::steady_clock::time_point> StreamTable::sweep(
    std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<ChunkQueue>> gone;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lk(mutex);
        for (auto* list : {&to_forget_, &to_bound_}) {
            while (!list->empty() && list->front().at <= now) {
                const Due due = list->front();
                list->pop_front();
                auto it = streams_.find(due.id);
                if (it == streams_.end() || it->second.serial != due.serial) continue;
                gone.push_back(std::move(it->second.chunks));
                streams_.erase(it);
            }
            if (!list->empty() && (!next || list->front().at < *next)) next = list->front().at;
        }
        // An entry that ends both ways while the sweep waits for a bound is due before it: with
        // nothing else to forget, the sweep looks again every second.
        if (next && to_forget_.empty()) next = std::min(*next, now + std::chrono::seconds(1));
        if (!next) sweeping_ = false;
    }
    for (auto& q : gone) q->close();
    return next;
}

void StreamTable::clear() {
    decltype(streams_) gone;
    {
        std::lock_guard lk(mutex);
        gone.swap(streams_);
        to_forget_.clear();
        to_bound_.clear();
    }
    for (auto& [id, e] : gone) e.chunks->close();
}

std::size_t StreamTable::size() const {
    std::lock_guard lk(mutex);
    return streams_.size();
}

bool StreamTable::contains(std::uint16_t id) const {
    std::lock_guard lk(mutex);
    return streams_.contains(id);
}

std::uint64_t StreamTable::insert(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks) {
    std::lock_guard lk(mutex);
    return insert_locked(id, std::move(chunks));
}

std::uint64_t StreamTable::insert_locked(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks) {
    auto [it, fresh] = streams_.try_emplace(id);
    if (!fresh && it->second.chunks) it->second.chunks->close();
    it->second = Entry{std::move(chunks), next_serial_++};
    return it->second.serial;
}

std::uint16_t random_u16() {
    return static_cast<std::uint16_t>(
        common::uniform_between(common::thread_generator(), 0, 0xFFFF));
}

// ---- MuxStream ------------------------------------------------------------------------------

MuxStream::MuxStream(std::shared_ptr<ChunkQueue> chunks, FrameSender frames,
                     std::uint16_t session_id, std::uint16_t stream_id,
                     std::weak_ptr<SessionState> session, std::uint64_t serial)
    : chunks_(std::move(chunks)),
      frames_(std::move(frames)),
      session_(std::move(session)),
      serial_(serial),
      session_id_(session_id),
      stream_id_(stream_id) {
    VLOG_TRACE(kTarget, "new mux stream {} (session {})", stream_id_, session_id_);
}

MuxStream::~MuxStream() {
    closed_->store(true);
    // What the peer sent and nobody will read goes now, with its share of the budget.
    chunks_->close();
    while (chunks_->try_recv()) {
    }
    if (!fin_sent_) {
        // A destructor cannot wait for room; each stream forces at most these two frames in.
        if (!gather_.empty())
            (void)frames_.queue().force_send(MuxFrame::data(stream_id_, std::move(gather_)));
        (void)frames_.queue().force_send(MuxFrame::fin(stream_id_));
    }
    // Both its directions are over now, whether or not the peer's FIN came.
    if (auto state = session_.lock())
        (void)stream_ended(state, stream_id_, StreamTable::End::Dropped, serial_);
    VLOG_TRACE(kTarget, "drop mux stream {} (session {})", stream_id_, session_id_);
}

void MuxStream::expect_answer_within(std::shared_ptr<ConnectionSignals> signals,
                                     std::chrono::steady_clock::duration timeout) {
    frames_at_open_ = signals->frames_received.load();
    answer_deadline_ = std::chrono::steady_clock::now() + timeout;
    awaiting_ = std::move(signals);
}

// Any frame since the stream was opened shows the peer alive; so does a receive loop that waits
// for a reader of ours, since it cannot take the peer's frames meanwhile.
bool MuxStream::connection_heard() const {
    return awaiting_->frames_received.load() != frames_at_open_ || awaiting_->receive_waits.load();
}

std::size_t MuxStream::take_remainder(ByteSpan buf) {
    const Bytes& data = remainder_.data;
    const std::size_t n = std::min(buf.size(), data.size() - remainder_pos_);
    if (n) std::memcpy(buf.data(), data.data() + remainder_pos_, n);
    remainder_pos_ += n;
    if (remainder_pos_ == data.size()) {
        // The chunk's buffer goes with its last byte: an idle stream holds none.
        remainder_ = Chunk{};
        remainder_pos_ = 0;
    }
    return n;
}

Result<std::size_t> MuxStream::take_chunk(std::optional<Chunk> chunk, ByteSpan buf) {
    if (!chunk) return fail(mux_broken_pipe());
    const std::size_t n = std::min(buf.size(), chunk->data.size());
    if (n) std::memcpy(buf.data(), chunk->data.data(), n);
    if (n < chunk->data.size()) {
        remainder_ = std::move(*chunk);
        remainder_pos_ = n;
    }
    return n;
}

Task<Result<std::optional<Chunk>>> MuxStream::recv_chunk() {
    try {
        co_return co_await chunks_->recv();
    } catch (const boost::system::system_error& e) {
        co_return fail(IoError::from_code(e.code()));
    }
}

Task<Result<std::optional<Chunk>>> MuxStream::next_chunk() {
    if (awaiting_ && !connection_heard()) {
        const auto left = answer_deadline_ - std::chrono::steady_clock::now();
        Result<std::optional<Chunk>> got = fail(IoError::timed_out(kNoAnswer));
        if (left > std::chrono::steady_clock::duration::zero())
            got = co_await common::with_timeout(recv_chunk(), left, kNoAnswer);
        const bool timed_out = !got && got.error().kind == ErrorKind::TimedOut;
        if (timed_out && !connection_heard()) {
            // A frozen peer takes what the kernel buffers and says nothing: this connection is
            // not to carry new sessions any more.
            awaiting_->retired.store(true);
            awaiting_.reset();
            VLOG_DEBUG(kTarget, "mux stream {} (session {}): {}; the connection is retired",
                       stream_id_, session_id_, kNoAnswer);
            co_return got;
        }
        awaiting_.reset();
        if (!timed_out) co_return got;
    }
    co_return co_await recv_chunk();
}

Task<Result<std::size_t>> MuxStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    if (remainder_pos_ < remainder_.data.size()) co_return take_remainder(buf);
    auto chunk = co_await next_chunk();
    if (!chunk) co_return fail(std::move(chunk.error()));
    co_return take_chunk(std::move(*chunk), buf);
}

std::optional<Result<std::size_t>> MuxStream::try_read(ByteSpan buf) {
    if (buf.empty()) return std::size_t{0};
    if (remainder_pos_ < remainder_.data.size()) return take_remainder(buf);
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
    fin_sent_ = true;
    co_return Result<void>{};
}

// ---- MuxConnector ---------------------------------------------------------------------------

MuxConnector::MuxConnector(const asio::any_io_executor& executor, ProxyStreamPtr transport,
                           ConnectorLimits limits)
    : state_(std::make_shared<SessionState>(executor)),
      limits_(limits),
      created_at_(std::chrono::steady_clock::now()),
      id_(random_u16()) {
    std::shared_ptr<ProxyStream> below(std::move(transport));
    auto queue = std::make_shared<FrameQueue>(option::amux_frame_channel_size());
    frames_.emplace(queue);
    state_->frames = queue;
    register_session(executor, state_);
    tasks_ = common::AbortOnDrop(common::spawn_abortable(
        executor,
        mux_session_tasks(mux_receive_loop(MuxFrameReader(below), state_, true, std::nullopt),
                          mux_send_loop(queue, MuxFrameWriter(below), state_, true))));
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
    const bool stopped = limit_reached_locked() || state_->signals->retired.load();
    return done_ || (stopped && !any_open_locked());
}

bool MuxConnector::busy() const {
    return state_->signals->receive_waits.load() ||
           frames_->queue().size() >= frames_->queue().capacity();
}

std::unique_ptr<MuxStream> MuxConnector::new_stream(bool in_use) {
    std::lock_guard lk(mutex_);
    if (done_) return nullptr;
    const bool retired = state_->signals->retired.load();
    if ((limit_reached_locked() || retired) && !any_open_locked()) return nullptr;
    if (state_->recv_done.load() || state_->send_done.load()) {
        done_ = true;
        return nullptr;
    }
    if (retired) return nullptr;
    if (limits_.max_recv_bytes != 0 && state_->received_bytes.load() >= limits_.max_recv_bytes) {
        VLOG_DEBUG(kTarget, "exceeding allowed received bytes ({}): {}", id_,
                   limits_.max_recv_bytes);
        return nullptr;
    }
    if (limits_.max_lifetime != 0) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - created_at_);
        if (static_cast<std::uint64_t>(age.count()) >= limits_.max_lifetime) {
            VLOG_DEBUG(kTarget, "exceeding allowed lifetime ({}): {}s", id_, limits_.max_lifetime);
            return nullptr;
        }
    }
    std::lock_guard table_lk(state_->table.mutex);
    const std::size_t entries = state_->table.size_locked();
    if (accepts_ >= limits_.max_accepts) {
        if (entries == 0) done_ = true;
        VLOG_DEBUG(kTarget, "exceeding allowed accpets ({}): {}", id_, limits_.max_accepts);
        return nullptr;
    }
    if (entries >= limits_.concurrency) {
        VLOG_DEBUG(kTarget, "exceeding allowed concurrency ({}): {}", id_, limits_.concurrency);
        return nullptr;
    }
    if (entries >= kIdSpace) return nullptr;  // every id is in use
    // A new stream here would start behind a stream that is not read, or behind a peer that does
    // not take what is sent: the session does better on another connection.
    if (busy()) {
        VLOG_DEBUG(kTarget,
                   "mux connector {} is busy: its receive direction or its frame queue waits", id_);
        return nullptr;
    }
    // Drawn again until free: a live id handed out twice would mix two sessions' bytes.
    std::uint16_t stream_id = random_u16();
    while (state_->table.contains_locked(stream_id)) stream_id = random_u16();
    auto chunks = new_chunk_queue();
    const std::uint64_t serial = state_->table.insert_locked(stream_id, chunks);
    auto stream = std::make_unique<MuxStream>(chunks, *frames_, id_, stream_id, state_, serial);
    if (in_use && limits_.answer_timeout)
        stream->expect_answer_within(state_->signals, *limits_.answer_timeout);
    opened_streams_.push_back(stream->closed_flag());
    ++accepts_;
    return stream;
}

// ---- MuxAcceptor ----------------------------------------------------------------------------

MuxAcceptor::MuxAcceptor(const asio::any_io_executor& executor, ProxyStreamPtr transport)
    : state_(std::make_shared<SessionState>(executor)),
      accepted_(std::make_shared<AcceptQueue>(option::amux_accept_channel_size())),
      frames_(std::make_shared<FrameQueue>(option::amux_frame_channel_size())),
      id_(random_u16()) {
    std::shared_ptr<ProxyStream> below(std::move(transport));
    auto state = state_;
    state->frames = frames_;
    state->accepted = accepted_;
    register_session(executor, state);
    tasks_ = common::AbortOnDrop(common::spawn_abortable(
        executor,
        mux_session_tasks(mux_receive_loop(MuxFrameReader(below), state, false,
                                           AcceptContext{accepted_, FrameSender(frames_), id_}),
                          mux_send_loop(frames_, MuxFrameWriter(below), state, false))));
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
