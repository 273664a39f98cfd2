// The two loops of a multiplexed connection: the receive loop hands the peer's frames to its
// streams (and, on the accepting end, opens the streams the peer starts), the send loop writes
// what the streams queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "proxy/amux/frame.h"
#include "proxy/amux/session_state.h"

namespace vintrel::proxy::amux {

// What the accepting end's receive loop needs to open the streams the peer starts.
struct AcceptContext {
    std::shared_ptr<AcceptQueue> queue;
    FrameSender frames;
    std::uint16_t acceptor_id;
};

Task<void> mux_receive_loop(MuxFrameReader reader, std::shared_ptr<SessionState> state,
                            bool connector, std::optional<AcceptContext> accept);
Task<void> mux_send_loop(std::shared_ptr<FrameQueue> frames, MuxFrameWriter writer,
                         std::shared_ptr<SessionState> state, bool connector);
// Both loops of a session in one task, so on one strand: they share the stream below (a TLS
// stream, say), which takes a read and a write at once from two tasks, never from two threads.
Task<void> mux_session_tasks(Task<void> receive, Task<void> send);

}  // namespace vintrel::proxy::amux
