// Opening a TCP listener and telling passing accept failures from fatal ones; shared by the
// inbound listeners and the control API.
#pragma once

#include "common/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace vintrel::common {

// Opens, binds and listens. Address reuse is on, so a restarted engine does not wait for the
// previous one's connections to leave TIME_WAIT (a port another socket listens on stays refused).
// With `shared_port` several listeners (of this process's loops) may listen on one address, and
// the kernel spreads the incoming connections across them; a port held by a socket that does not
// share it stays refused.
Result<boost::asio::ip::tcp::acceptor> listen_tcp(const boost::asio::any_io_executor& executor,
                                                  const boost::asio::ip::tcp::endpoint& endpoint,
                                                  bool shared_port = false);

// Out of descriptors or buffers, or a client gone before it was taken: the next accept may well
// succeed, after a rest of kAcceptRetryPause.
bool is_transient_accept_error(const boost::system::error_code& ec);
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace vintrel::common
