// The event loops of one engine instance: one when it runs on a single thread, one per worker
// when it runs on several. The first loop is the engine's own (its control tasks, the UDP
// listeners, the outbounds' background tasks); the listeners of stream inbounds accept on every
// loop, so each accepted connection lives on one loop from its accept to its end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <vector>

namespace vintrel::common {

// Records `loops` (the first being the one of `first`) with the first loop's context. Call it
// before any task starts; the record lives as long as that context.
void set_event_loops(boost::asio::execution_context& first,
                     std::vector<boost::asio::any_io_executor> loops);

// Every loop of the engine whose first loop runs `ex`, that one first; just `ex` when the engine has
// only one loop (or `ex` is not an engine's first loop).
std::vector<boost::asio::any_io_executor> event_loops(const boost::asio::any_io_executor& ex);

}  // namespace vintrel::common
