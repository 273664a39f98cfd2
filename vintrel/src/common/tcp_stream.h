// A ProxyStream over a connected TCP socket.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/ip/tcp.hpp>

namespace vintrel::common {

class TcpStream final : public ProxyStream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    // 0 at the end of the stream; a pending read that is cancelled has consumed nothing.
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override;
    bool is_write_vectored() const override { return true; }
    // Straight system calls on the socket, without a trip through the event loop.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // With `more`, the kernel keeps a partial segment back until the next plain write or flush.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;
    // Nothing is buffered here: this only pushes out a segment held back by try_write's `more`.
    Task<Result<void>> flush() override;
    // Ends the sending direction only; reading goes on.
    Task<Result<void>> shutdown() override;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    const boost::asio::ip::tcp::socket& socket() const { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
    // A try_write with `more` left bytes in the kernel that wait for a push.
    bool held_back_ = false;
};

}  // namespace vintrel::common
