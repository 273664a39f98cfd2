// The opening end of a multiplexed connection, used by the multiplexer outbound: it hands out new
// streams within its limits (streams opened, streams at once, bytes received, age).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/abort_handle.h"
#include "proxy/amux/session_state.h"
#include "proxy/amux/stream.h"

namespace vintrel::proxy::amux {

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
    // `forget_delay`: the stream table's (kForgetDelay but in tests).
    MuxConnector(const boost::asio::any_io_executor& executor, ProxyStreamPtr transport,
                 ConnectorLimits limits,
                 std::chrono::steady_clock::duration forget_delay = kForgetDelay);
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
    // The connector's own limits, in the order new_stream names them when they stop it.
    enum class Limit { None, ReceivedBytes, Lifetime, Accepts };
    // The first of them reached, if any.
    Limit reached_locked() const;
    bool any_open_locked() const;
    // How many of its streams are open now (the flags of the closed ones go).
    std::size_t open_streams_locked();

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

}  // namespace vintrel::proxy::amux
