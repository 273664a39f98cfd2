// A ProxyStream over a connected TCP socket.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vintrel::common {

class TcpStream final : public ProxyStream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    // Dropped while it still holds gathered bytes (reported written, never flushed), the
    // connection is reset: the peer must not take what it got for the whole stream.
    ~TcpStream() override;

    // 0 at the end of the stream; a pending read that is cancelled has consumed nothing.
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override;
    bool is_write_vectored() const override { return true; }
    // Straight system calls on the socket, without a trip through the event loop. Once a small
    // read has filled its buffer (the data is streaming), small reads fetch up to kBatch bytes at once
    // and hand the rest out to the reads after them, awaited ones too; small writes with `more`
    // are gathered up to kBatch bytes and sent in one go. Both batches exist only while a
    // transfer streams: they are released when the socket runs dry or the writer is flushed.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;
    // Sends what try_write gathered; nothing else is ever held back.
    Task<Result<void>> flush() override;
    // Ends the sending direction only, after the gathered bytes (waiting for the socket as
    // needed); reading goes on.
    Task<Result<void>> shutdown() override;
    // The socket, while no batch holds bytes of that side.
    boost::asio::ip::tcp::socket* splice_socket(SpliceSide side) override;
    // Bytes now go past the batches: their empty buffers are released.
    void spliced(SpliceSide side, std::size_t n) override;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    const boost::asio::ip::tcp::socket& socket() const { return socket_; }

    // One batch: the size of a loopback segment, so a gathered write leaves as one packet.
    static constexpr std::size_t kBatch = 64 * 1024;
    // Reads into a buffer this large or larger go straight into it.
    static constexpr std::size_t kDirect = 16 * 1024;

private:
    // Copies buffered input into buf.
    std::size_t take_buffered(ByteSpan buf);
    // Sends the gathered bytes, waiting for the socket as needed.
    Task<Result<void>> drain();

    boost::asio::ip::tcp::socket socket_;
    // Input read ahead: in_[in_pos_, in_len_) is still to be handed out. The reading side's alone.
    std::unique_ptr<std::uint8_t[]> in_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    // Gathered output: out_[out_pos_, out_len_) is still to be sent. The writing side's alone: an
    // awaited drain sends from it, and only the same side's next call may move or free it.
    std::unique_ptr<std::uint8_t[]> out_;
    std::size_t out_pos_ = 0, out_len_ = 0;
};

}  // namespace vintrel::common
