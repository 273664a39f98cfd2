#include "common/tcp_listen.h"

#include <boost/asio/error.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace vintrel::common {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::acceptor> listen_tcp(const asio::any_io_executor& executor,
                                 const tcp::endpoint& endpoint, bool shared_port) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && shared_port)
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                            ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(IoError::from_code(ec));
    return acceptor;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::no_descriptors)
        return true;
    return ec.category() == boost::system::system_category() && ec.value() == ENFILE;
}

}  // namespace vintrel::common
