// Opening a TCP listener and telling passing accept failures from fatal ones; shared by the
// inbound listeners and the control API.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string_view>
#include <tuple>

namespace vintrel::common {

// Opens, binds and listens. Address reuse is on, so a restarted engine does not wait for the
// previous one's connections to leave TIME_WAIT (a port another socket listens on stays refused).
Result<boost::asio::ip::tcp::acceptor> listen_tcp(const boost::asio::any_io_executor& executor,
                                                  const boost::asio::ip::tcp::endpoint& endpoint);

// A socket bound (a TCP one listening too) before any event loop serves it, so that an address
// another socket holds fails the engine's start rather than a runner later on. Every loop that
// serves it takes a descriptor of its own of this one socket: the port is never opened for
// sharing (SO_REUSEPORT), so no other program or engine can join it and take part of its
// connections. Closed when dropped.
class BoundSocket {
public:
    BoundSocket() = default;
    BoundSocket(BoundSocket&& other) noexcept;
    BoundSocket& operator=(BoundSocket&& other) noexcept;
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    ~BoundSocket();

    // The bound address (port 0 has become the port taken).
    const boost::asio::ip::tcp::endpoint& tcp_endpoint() const { return endpoint_; }
    boost::asio::ip::udp::endpoint udp_endpoint() const {
        return {endpoint_.address(), endpoint_.port()};
    }
    // The socket, on `executor`'s loop, through a descriptor of its own.
    Result<boost::asio::ip::tcp::acceptor> acceptor_on(
        const boost::asio::any_io_executor& executor) const;
    Result<boost::asio::ip::udp::socket> udp_socket_on(
        const boost::asio::any_io_executor& executor) const;

private:
    friend Result<BoundSocket> bind_tcp_listener(const boost::asio::ip::tcp::endpoint&);
    friend Result<BoundSocket> bind_udp_socket(const boost::asio::ip::udp::endpoint&);
    int fd_ = -1;
    boost::asio::ip::tcp::endpoint endpoint_;
};

// The error names the address: "<address>: <reason>".
Result<BoundSocket> bind_tcp_listener(const boost::asio::ip::tcp::endpoint& endpoint);
Result<BoundSocket> bind_udp_socket(const boost::asio::ip::udp::endpoint& endpoint);

// Out of descriptors or buffers, or a client gone before it was taken: the next accept may well
// succeed, after a rest of kAcceptRetryPause.
bool is_transient_accept_error(const boost::system::error_code& ec);
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The next connection on `acceptor`. A passing failure is logged under `log_target` as "<what>
// accept failed: <reason>, accepting again" and the accept is made again after kAcceptRetryPause;
// any other failure is handed back, the acceptor's close (operation aborted) among them.
Task<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_retrying(
    boost::asio::ip::tcp::acceptor& acceptor, std::string_view log_target, std::string_view what);

}  // namespace vintrel::common
