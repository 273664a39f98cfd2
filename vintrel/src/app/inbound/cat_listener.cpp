#include "app/inbound/cat_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vintrel::app {

namespace asio = boost::asio;

namespace {

IoError errno_error() { return IoError::from_code(std::error_code(errno, std::system_category())); }

}  // namespace

StdioDescriptor::StdioDescriptor(const asio::any_io_executor& executor, int fd) : descriptor_(executor) {
    saved_flags_ = ::fcntl(fd, F_GETFL);
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        open_error_ = errno_error();
        return;
    }
    boost::system::error_code ec;
    descriptor_.assign(dup, ec);
    if (ec) {
        ::close(dup);
        open_error_ = IoError::from_code(ec);
    }
}

StdioDescriptor::~StdioDescriptor() {
    if (!descriptor_.is_open()) return;
    // The duplicate shares the original's file status flags; the runtime made them non-blocking.
    if (saved_flags_ >= 0) ::fcntl(descriptor_.native_handle(), F_SETFL, saved_flags_);
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

Task<Result<std::size_t>> StdioDescriptor::read_some(ByteSpan buf) {
    if (open_error_) co_return fail(*open_error_);
    auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

Task<Result<std::size_t>> StdioDescriptor::write_some(ConstByteSpan buf) {
    if (open_error_) co_return fail(*open_error_);
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await descriptor_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

Task<Result<void>> StdioDescriptor::write_all(ConstByteSpan buf) {
    while (!buf.empty()) {
        auto n = co_await write_some(buf);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
        buf = buf.subspan(*n);
    }
    co_return Result<void>{};
}

std::pair<proxy::InboundDatagramRecvHalfPtr, proxy::InboundDatagramSendHalfPtr> StdioDatagram::split() {
    return {std::make_unique<StdioDatagramRecvHalf>(executor_, in_fd_, std::move(target_)),
            std::make_unique<StdioDatagramSendHalf>(executor_, out_fd_)};
}

Task<std::expected<proxy::InboundDatagramPacket, proxy::DatagramRecvError>> StdioDatagramRecvHalf::recv_from(
    ByteSpan buf) {
    using Kind = proxy::DatagramRecvError::Kind;
    auto n = co_await in_.read_some(buf);
    if (!n) co_return std::unexpected(proxy::DatagramRecvError{Kind::Fatal, std::move(n.error())});
    // Without this the loop would send a stream of empty datagrams once the input has ended.
    if (*n == 0) co_return std::unexpected(proxy::DatagramRecvError{Kind::Fatal, IoError::unexpected_eof("end of standard input")});
    co_return proxy::InboundDatagramPacket{*n, proxy::DatagramSource{SocketAddr{}, std::nullopt}, target_};
}

Task<Result<std::size_t>> StdioDatagramSendHalf::send_to(ConstByteSpan buf, const SocksAddr&, const SocketAddr&) {
    if (auto r = co_await out_.write_all(buf); !r) co_return fail(std::move(r.error()));
    co_return buf.size();
}

}  // namespace vintrel::app
