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
    // The socket sends everything it accepted on its own; nothing is buffered here.
    Task<Result<void>> flush() override;
    // Ends the sending direction only; reading goes on.
    Task<Result<void>> shutdown() override;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    const boost::asio::ip::tcp::socket& socket() const { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace vintrel::common
