/*
 * Runs the accepting end of a session over one transport. The receive loop gets the accept queue
 * that accept() reads from, the send loop gets the frame queue, and both run as one abortable task
 * owned by the acceptor.
 */
#include "proxy/amux/acceptor.h"

#include "common/log.h"
#include "option/option.h"
#include "proxy/amux/session_loops.h"
#include "proxy/amux/session_registry.h"

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

MuxAcceptor::MuxAcceptor(const asio::any_io_executor& executor, ProxyStreamPtr transport,
                         std::chrono::steady_clock::duration forget_delay)
    : state_(std::make_shared<SessionState>(executor, forget_delay)),
      accepted_(std::make_shared<AcceptQueue>(option::amux_accept_channel_size())),
      frames_(std::make_shared<FrameQueue>(option::amux_frame_channel_size())),
      id_(random_u16()) {
    std::shared_ptr<ProxyStream> below(std::move(transport));
    auto state = state_;
    // The state gets its queues before it is registered and before the loops start, so neither
    // sees it without them.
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

// The queues close before any member is destroyed; tasks_, declared last, is then the first member
// to go.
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
