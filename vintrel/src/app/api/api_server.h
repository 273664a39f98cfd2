// The optional HTTP control API: the statistics as a page and as JSON, reload and shutdown.
// Plain HTTP/1.x without authentication, served on the engine's own executor.
#pragma once

#include "app/api/routes.h"
#include "app/runner.h"
#include "common/error.h"
#include "session.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vintrel::app::api {

// What one connection may cost. A request whose head passes header_limit is answered 431, one
// whose body passes body_limit 413, and both connections are closed; so is one that sends
// nothing for `idle` (or does not take our answer for as long).
struct ApiLimits {
    std::uint32_t header_limit = 16 * 1024;
    std::uint64_t body_limit = 64 * 1024;
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
    // After a refusal the rest of the client's request is read and dropped for at most this
    // long, so that closing does not reset the connection before the client read the answer.
    std::chrono::steady_clock::duration linger = std::chrono::seconds(5);
};

// Logs "api server listening tcp <addr>", then binds at once; the failure is "error binding to
// <addr>: <cause>". The runner accepts until it is cancelled and serves each connection as a task
// of its own on `executor`.
Result<Runner> api_serve(std::shared_ptr<const ApiRuntime> runtime, const SocketAddr& addr,
                         const boost::asio::any_io_executor& executor, ApiLimits limits = {});

}  // namespace vintrel::app::api
