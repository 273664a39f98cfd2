// One stream of a multiplexed connection: an ordinary ProxyStream, so the relay and every protocol
// layer run over it unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "proxy/amux/session_state.h"

namespace vintrel::proxy::amux {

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
    // Written with `more`, reported as written, not yet queued; the writing side's, and a wait
    // for room in the frame queue takes a copy of it, never a view.
    Bytes gather_;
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

}  // namespace vintrel::proxy::amux
