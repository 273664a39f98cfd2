// The multiplexed sessions alive on each execution context, closed when the context shuts down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "proxy/amux/session_state.h"

namespace vintrel::proxy::amux {

// Keeps a weak reference to `state`; the context's shutdown closes every session still alive (before
// the scheduler destroys what is still queued, which then includes every wait they release).
void register_session(const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<SessionState>& state);

}  // namespace vintrel::proxy::amux
