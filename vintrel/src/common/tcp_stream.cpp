#include "common/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace vintrel::common {

namespace {
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
}

Task<Result<std::size_t>> TcpStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                                    use_tuple);
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

Task<Result<std::size_t>> TcpStream::write(ConstByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(
        boost::asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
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
    co_return n;
}

Task<Result<void>> TcpStream::flush() { co_return Result<void>{}; }

Task<Result<void>> TcpStream::shutdown() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(IoError::from_code(ec));
    co_return Result<void>{};
}

}  // namespace vintrel::common
