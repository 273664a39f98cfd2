// The accepting end of a multiplexed connection, used by the multiplexer inbound: the streams the
// peer opens come out of its accept queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/abort_handle.h"
#include "proxy/amux/session_state.h"
#include "proxy/amux/stream.h"

namespace vintrel::proxy::amux {

// The peer chooses the ids of the streams it opens, so the accepting end holds at most this many
// on one connection (streams that ended count until they are forgotten); data for one more is
// answered with a FIN and dropped.
inline constexpr std::size_t kMaxAcceptedStreams = 1024;
class MuxAcceptor {
public:
    using AcceptQueue = amux::AcceptQueue;

    // `forget_delay`: the stream table's (kForgetDelay but in tests).
    MuxAcceptor(const boost::asio::any_io_executor& executor, ProxyStreamPtr transport,
                std::chrono::steady_clock::duration forget_delay = kForgetDelay);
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
