#include "proxy/amux/stream.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "common/log.h"
#include "common/race.h"

namespace vintrel::proxy::amux {

namespace {

constexpr const char* kNoAnswer = "no answer on the multiplexed connection";

}  // namespace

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

}  // namespace vintrel::proxy::amux
