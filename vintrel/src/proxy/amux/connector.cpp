#include "proxy/amux/connector.h"

#include <algorithm>

#include "common/log.h"
#include "option/option.h"
#include "proxy/amux/session_loops.h"
#include "proxy/amux/session_registry.h"

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kIdSpace = std::size_t{1} << 16;

}  // namespace

MuxConnector::MuxConnector(const asio::any_io_executor& executor, ProxyStreamPtr transport,
                           ConnectorLimits limits, std::chrono::steady_clock::duration forget_delay)
    : state_(std::make_shared<SessionState>(executor, forget_delay)),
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

MuxConnector::Limit MuxConnector::reached_locked() const {
    if (limits_.max_recv_bytes != 0 && state_->received_bytes.load() >= limits_.max_recv_bytes)
        return Limit::ReceivedBytes;
    if (limits_.max_lifetime != 0) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - created_at_);
        if (static_cast<std::uint64_t>(age.count()) >= limits_.max_lifetime) return Limit::Lifetime;
    }
    if (accepts_ >= limits_.max_accepts) return Limit::Accepts;
    return Limit::None;
}

bool MuxConnector::any_open_locked() const {
    return std::any_of(opened_streams_.begin(), opened_streams_.end(),
                       [](const auto& f) { return !f->load(); });
}

std::size_t MuxConnector::open_streams_locked() {
    std::erase_if(opened_streams_, [](const auto& f) { return f->load(); });
    return opened_streams_.size();
}

bool MuxConnector::is_spent() const {
    std::lock_guard lk(mutex_);
    const bool stopped = reached_locked() != Limit::None || state_->signals->retired.load();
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
    const Limit reached = reached_locked();
    if ((reached != Limit::None || retired) && !any_open_locked()) return nullptr;
    if (state_->recv_done.load() || state_->send_done.load()) {
        done_ = true;
        return nullptr;
    }
    if (retired) return nullptr;
    if (reached == Limit::ReceivedBytes) {
        VLOG_DEBUG(kTarget, "exceeding allowed received bytes ({}): {}", id_,
                   limits_.max_recv_bytes);
        return nullptr;
    }
    if (reached == Limit::Lifetime) {
        VLOG_DEBUG(kTarget, "exceeding allowed lifetime ({}): {}s", id_, limits_.max_lifetime);
        return nullptr;
    }
    std::lock_guard table_lk(state_->table.mutex);
    const std::size_t entries = state_->table.size_locked();
    if (reached == Limit::Accepts) {
        if (entries == 0) done_ = true;
        VLOG_DEBUG(kTarget, "exceeding allowed accpets ({}): {}", id_, limits_.max_accepts);
        return nullptr;
    }
    // Streams at once are the open ones: an id that stays in the table a while after its stream
    // ended (to drop frames still on their way) carries no session.
    if (open_streams_locked() >= limits_.concurrency) {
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

}  // namespace vintrel::proxy::amux
