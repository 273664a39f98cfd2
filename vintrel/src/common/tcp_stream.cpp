#include "common/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vintrel::common {

namespace {
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// recv or send without waiting; -1 with errno set on failure, never EINTR.
template <class Call>
ssize_t retry_interrupted(Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n < 0 && errno == EINTR);
    return n;
}
}  // namespace

TcpStream::~TcpStream() {
    if (out_pos_ == out_len_ || !socket_.is_open()) return;
    boost::system::error_code ec;
    socket_.set_option(boost::asio::ip::tcp::socket::linger(true, 0), ec);
    // An explicit close: Asio switches a user's linger off again when a socket is destroyed.
    socket_.close(ec);
}

std::size_t TcpStream::take_buffered(ByteSpan buf) {
    auto n = std::min(buf.size(), in_len_ - in_pos_);
    std::memcpy(buf.data(), in_.get() + in_pos_, n);
    in_pos_ += n;
    return n;
}

Task<Result<std::size_t>> TcpStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    if (in_pos_ < in_len_) co_return take_buffered(buf);
    auto [ec, n] =
        co_await socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

std::optional<Result<std::size_t>> TcpStream::try_read(ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (in_pos_ < in_len_) return Result<std::size_t>(take_buffered(buf));
    if (!socket_.is_open()) return std::nullopt;
    const int fd = socket_.native_handle();
    // Batches start once a read has filled the caller's buffer: the data is streaming. A buffer
    // large enough takes the bytes straight, never through a batch.
    const bool large = buf.size() >= kDirect;
    if (large) in_.reset();
    const bool batch = in_ != nullptr;
    auto n = retry_interrupted([&] {
        return batch ? ::recv(fd, in_.get(), kBatch, MSG_DONTWAIT)
                     : ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    });
    if (n < 0) {
        const int err = errno;
        // Dry for now: no batch until the data streams again.
        in_.reset();
        if (would_block(err)) return std::nullopt;
        return Result<std::size_t>(fail(IoError::from_errno(err)));
    }
    auto got = static_cast<std::size_t>(n);
    if (!batch) {
        if (got == buf.size() && !large)
            in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBatch);
        return Result<std::size_t>(got);
    }
    if (got == 0) {
        in_.reset();
        return Result<std::size_t>(got);
    }
    in_pos_ = 0;
    in_len_ = got;
    return Result<std::size_t>(take_buffered(buf));
}

Task<Result<void>> TcpStream::drain() {
    if (out_pos_ < out_len_) {
        // Most of the time the socket takes it all at once, without a trip through the event loop.
        auto n = retry_interrupted([&] {
            return ::send(socket_.native_handle(), out_.get() + out_pos_, out_len_ - out_pos_,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (n < 0 && !would_block(errno)) co_return fail(IoError::from_errno(errno));
        if (n > 0) out_pos_ += static_cast<std::size_t>(n);
    }
    while (out_pos_ < out_len_) {
        auto [ec, n] = co_await socket_.async_write_some(
            boost::asio::buffer(out_.get() + out_pos_, out_len_ - out_pos_), use_tuple);
        if (ec) co_return fail(IoError::from_code(ec));
        out_pos_ += n;
    }
    out_.reset();
    out_pos_ = out_len_ = 0;
    co_return Result<void>{};
}

Task<Result<std::size_t>> TcpStream::write(ConstByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
    auto [ec, n] =
        co_await socket_.async_write_some(boost::asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

std::optional<Result<std::size_t>> TcpStream::try_write(ConstByteSpan buf, bool more) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (!socket_.is_open()) return std::nullopt;
    const std::size_t held = out_len_ - out_pos_;
    if (more && buf.size() < kBatch) {
        if (!out_) out_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBatch);
        if (out_len_ + buf.size() > kBatch && out_pos_ > 0) {
            std::memmove(out_.get(), out_.get() + out_pos_, held);
            out_pos_ = 0;
            out_len_ = held;
        }
        if (out_len_ + buf.size() <= kBatch) {
            std::memcpy(out_.get() + out_len_, buf.data(), buf.size());
            out_len_ += buf.size();
            return Result<std::size_t>(buf.size());
        }
    }
    // What was gathered goes first, in the same system call.
    iovec iov[2];
    int count = 0;
    if (held > 0) iov[count++] = {out_.get() + out_pos_, held};
    iov[count++] = {const_cast<std::uint8_t*>(buf.data()), buf.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    auto n = retry_interrupted(
        [&] { return ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n < 0) {
        if (would_block(errno)) return std::nullopt;
        return Result<std::size_t>(fail(IoError::from_errno(errno)));
    }
    auto sent = static_cast<std::size_t>(n);
    if (sent < held) {
        // Only part of the earlier bytes left: none of buf was taken.
        out_pos_ += sent;
        return std::nullopt;
    }
    // The gathering buffer stays for the rest of the transfer; the flush releases it.
    out_pos_ = out_len_ = 0;
    if (sent == held) return std::nullopt;
    return Result<std::size_t>(sent - held);
}

Task<Result<std::size_t>> TcpStream::write_vectored(std::span<const ConstByteSpan> bufs) {
    std::vector<boost::asio::const_buffer> seq;
    seq.reserve(bufs.size());
    for (const auto& b : bufs) {
        if (!b.empty()) seq.emplace_back(b.data(), b.size());
    }
    if (seq.empty()) co_return std::size_t{0};
    if (auto d = co_await drain(); !d) co_return fail(std::move(d.error()));
    auto [ec, n] = co_await socket_.async_write_some(seq, use_tuple);
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

Task<Result<void>> TcpStream::flush() {
    co_return co_await drain();
}

boost::asio::ip::tcp::socket* TcpStream::splice_socket(SpliceSide side) {
    if (!socket_.is_open()) return nullptr;
    const bool holds = side == SpliceSide::Read ? in_pos_ < in_len_ : out_pos_ < out_len_;
    return holds ? nullptr : &socket_;
}

void TcpStream::spliced(SpliceSide side, std::size_t) {
    if (side == SpliceSide::Read && in_pos_ >= in_len_) in_.reset();
    if (side == SpliceSide::Write && out_pos_ >= out_len_) out_.reset();
}

Task<Result<void>> TcpStream::shutdown() {
    // Gathered bytes were reported written: they go before the end, or the shutdown fails.
    if (auto d = co_await drain(); !d) co_return d;
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(IoError::from_code(ec));
    co_return Result<void>{};
}

}  // namespace vintrel::common
