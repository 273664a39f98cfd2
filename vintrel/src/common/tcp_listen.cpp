/*
 * Binds TCP and UDP sockets and hands them out to executors chosen later. A BoundSocket owns a
 * bare descriptor tied to no executor; acceptor_on and udp_socket_on each wrap a fresh duplicate
 * of it, so closing one leaves the others open. Separately, accept_retrying waits out temporary
 * shortages when accepting. An fd_ of -1 marks a BoundSocket that owns nothing.
 */
#include "common/tcp_listen.h"

#include "common/log.h"
#include "common/socket_addr.h"

#include <boost/asio/error.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vintrel::common {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

Result<tcp::acceptor> listen_tcp(const asio::any_io_executor& executor,
                                 const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Address reuse has to be set before bind to affect it. Each step is skipped once ec is set,
    // so the first failure is the one returned.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(IoError::from_code(ec));
    return acceptor;
}

namespace {

IoError naming(const SocketAddr& addr, const boost::system::error_code& ec) {
    auto e = IoError::from_code(ec);
    e.message = addr.to_string() + ": " + e.message;
    return e;
}

// A descriptor of its own of the same socket, closed on exec like every other.
Result<int> duplicate(int fd) {
    const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return fail(IoError::from_errno(errno));
    return d;
}

}  // namespace

// Leaving -1 behind keeps the moved-from object's destructor from closing the descriptor now owned
// here.
BoundSocket::BoundSocket(BoundSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), endpoint_(other.endpoint_) {}

BoundSocket& BoundSocket::operator=(BoundSocket&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        endpoint_ = other.endpoint_;
    }
    return *this;
}

BoundSocket::~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// The object keeps its own descriptor, so this can be called repeatedly; the resulting acceptors
// share one listening socket and its queue of connections.
Result<tcp::acceptor> BoundSocket::acceptor_on(const asio::any_io_executor& executor) const {
    auto d = duplicate(fd_);
    if (!d) return fail(std::move(d.error()));
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(endpoint_.protocol(), *d, ec);
    // A failed assign leaves the duplicate unowned, so it is closed by hand.
    if (ec) {
        ::close(*d);
        return fail(IoError::from_code(ec));
    }
    return acceptor;
}

Result<udp::socket> BoundSocket::udp_socket_on(const asio::any_io_executor& executor) const {
    auto d = duplicate(fd_);
    if (!d) return fail(std::move(d.error()));
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(udp_endpoint().protocol(), *d, ec);
    if (ec) {
        ::close(*d);
        return fail(IoError::from_code(ec));
    }
    return socket;
}

// Bound on a context of its own that never runs; the descriptor is then released from it.
Result<BoundSocket> bind_tcp_listener(const tcp::endpoint& endpoint) {
    // Declared before the acceptor so that it is destroyed after it.
    asio::io_context parking;
    auto acceptor = listen_tcp(parking.get_executor(), endpoint);
    boost::system::error_code ec;
    if (!acceptor) {
        auto e = std::move(acceptor.error());
        e.message = SocketAddr(endpoint).to_string() + ": " + e.message;
        return fail(std::move(e));
    }
    BoundSocket out;
    // The address is read before release, while the acceptor still holds the socket. Asking for
    // port 0 thus records the port the system picked.
    out.endpoint_ = acceptor->local_endpoint(ec);
    if (!ec) out.fd_ = acceptor->release(ec);
    if (ec) return fail(naming(SocketAddr(endpoint), ec));
    return out;
}

Result<BoundSocket> bind_udp_socket(const udp::endpoint& endpoint) {
    asio::io_context parking;
    udp::socket socket(parking);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    BoundSocket out;
    if (!ec) {
        const auto bound = socket.local_endpoint(ec);
        // endpoint_ has the TCP type for both kinds of socket, so the UDP address and port are
        // copied into it.
        out.endpoint_ = tcp::endpoint(bound.address(), bound.port());
    }
    if (!ec) out.fd_ = socket.release(ec);
    if (ec) return fail(naming(SocketAddr(endpoint), ec));
    return out;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::no_descriptors)
        return true;
    // ENFILE, the system-wide limit on open files, has no named Asio error and is compared by its
    // raw value; no_descriptors above is the per-process limit.
    return ec.category() == boost::system::system_category() && ec.value() == ENFILE;
}

// Returns on the first success or the first error that is not transient, such as a cancelled
// accept. The acceptor and both string views are used across suspensions and must outlive the
// task.
Task<std::tuple<boost::system::error_code, tcp::socket>> accept_retrying(
    tcp::acceptor& acceptor, std::string_view log_target, std::string_view what) {
    constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
        if (!ec || !is_transient_accept_error(ec)) co_return std::tuple{ec, std::move(socket)};
        VLOG_WARN(log_target, "{} accept failed: {}, accepting again", what,
                  IoError::from_code(ec).message);
        // When descriptors run out the connection stays queued, so accepting again at once would
        // fail again and spin.
        asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
        co_await pause.async_wait(kUseTuple);
    }
}

}  // namespace vintrel::common
