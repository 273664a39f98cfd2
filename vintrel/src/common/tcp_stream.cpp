#include "common/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace vintrel::common {

namespace {
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

IoError errno_error(int err) {
    return IoError::from_code(boost::system::error_code(err, boost::system::system_category()));
}

// The outcome of one non-blocking socket call: nothing when it would block.
std::optional<Result<std::size_t>> nonblocking_result(ssize_t n) {
    if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<std::size_t>(fail(errno_error(errno)));
}
}  // namespace

Task<Result<std::size_t>> TcpStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                    use_tuple);
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

std::optional<Result<std::size_t>> TcpStream::try_read(ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (!socket_.is_open()) return std::nullopt;
    ssize_t n;
    do {
        n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return nonblocking_result(n);
}

Task<Result<std::size_t>> TcpStream::write(ConstByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(
        boost::asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec) co_return fail(IoError::from_code(ec));
    // A send without MSG_MORE pushes out whatever was held back before it.
    held_back_ = false;
    co_return n;
}

std::optional<Result<std::size_t>> TcpStream::try_write(ConstByteSpan buf, bool more) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (!socket_.is_open()) return std::nullopt;
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    ssize_t n;
    do {
        n = ::send(socket_.native_handle(), buf.data(), buf.size(), flags);
    } while (n < 0 && errno == EINTR);
    auto r = nonblocking_result(n);
    if (r && *r) held_back_ = more;
    return r;
}

Task<Result<std::size_t>> TcpStream::write_vectored(std::span<const ConstByteSpan> bufs) {
    std::vector<boost::asio::const_buffer> seq;
    seq.reserve(bufs.size());
    for (const auto& b : bufs) {
        if (!b.empty()) seq.emplace_back(b.data(), b.size());
    }
    if (seq.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(seq, use_tuple);
    if (ec) co_return fail(IoError::from_code(ec));
    held_back_ = false;
    co_return n;
}

Task<Result<void>> TcpStream::flush() {
    if (held_back_) {
        held_back_ = false;
        // Clearing the cork pushes the pending segment whatever the Nagle setting is.
        int off = 0;
        if (::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off) != 0)
            co_return fail(errno_error(errno));
    }
    co_return Result<void>{};
}

Task<Result<void>> TcpStream::shutdown() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(IoError::from_code(ec));
    held_back_ = false;
    co_return Result<void>{};
}

}  // namespace vintrel::common
