// The cat inbound: the process's standard input and output joined to one session towards a fixed
// target, as one byte stream (tcp) or as one datagram per read with each reply written out (udp).
#pragma once

#include "app/inbound/manager.h"
#include "app/runner.h"
#include "common/error.h"
#include "common/proxy_stream.h"
#include "proxy/mod.h"
#include "session.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <optional>

namespace vintrel::app {

// Checks the inbound's settings (network "tcp" or "udp" in any letter case; an IP socket address
// target, an IPv6 one in brackets) and logs the target; nothing is read or written before the
// runner runs. The runner ends after "cat done": in tcp mode when the relay has ended, in udp mode
// at the end of standard input (replies of the session still reach standard output after it).
Result<Runner> start_cat_listener(const CatInboundListener& listener);

// One standard descriptor driven by the runtime. It works on a duplicate of the descriptor, made
// non-blocking at once, and puts the original's file status flags back when it goes, so the shell
// that started us does not inherit a non-blocking terminal. Regular files (a redirected input)
// work too: the runtime reads them directly since they never block.
class StdioDescriptor {
public:
    StdioDescriptor(const boost::asio::any_io_executor& executor, int fd);
    ~StdioDescriptor();
    StdioDescriptor(const StdioDescriptor&) = delete;
    StdioDescriptor& operator=(const StdioDescriptor&) = delete;

    // 0 at the end of the input.
    Task<Result<std::size_t>> read_some(ByteSpan buf);
    Task<Result<std::size_t>> write_some(ConstByteSpan buf);
    Task<Result<void>> write_all(ConstByteSpan buf);
    // One read or write that never waits: nothing when the descriptor has nothing for now (or
    // takes nothing for now), and then nothing was consumed or written.
    std::optional<Result<std::size_t>> try_read_some(ByteSpan buf);
    std::optional<Result<std::size_t>> try_write_some(ConstByteSpan buf);

private:
    boost::asio::posix::stream_descriptor descriptor_;
    int saved_flags_ = -1;
    std::optional<IoError> open_error_;
};

// tcp mode: reads take standard input, writes go to standard output.
class StdioStream final : public ProxyStream {
public:
    explicit StdioStream(const boost::asio::any_io_executor& executor, int in_fd = 0,
                         int out_fd = 1)
        : in_(executor, in_fd), out_(executor, out_fd) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override { return in_.read_some(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override { return out_.write_some(buf); }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        return in_.try_read_some(buf);
    }
    // Written straight through, `more` or not: there is no record to fill.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool) override {
        return out_.try_write_some(buf);
    }
    // Nothing is held back: every write reaches the descriptor before it completes.
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    // Standard output stays open: the process may still write to it after the relay.
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }

private:
    StdioDescriptor in_;
    StdioDescriptor out_;
};

// udp mode: every read of standard input is one datagram to `target`; every reply's payload is
// written to standard output unchanged.
class StdioDatagram final : public proxy::InboundDatagram {
public:
    StdioDatagram(const boost::asio::any_io_executor& executor, SocksAddr target, int in_fd = 0,
                  int out_fd = 1)
        : executor_(executor), target_(std::move(target)), in_fd_(in_fd), out_fd_(out_fd) {}

    std::pair<proxy::InboundDatagramRecvHalfPtr, proxy::InboundDatagramSendHalfPtr> split()
        override;
    Result<boost::asio::ip::udp::socket> into_socket() override {
        return fail_other("standard input has no socket");
    }

private:
    boost::asio::any_io_executor executor_;
    SocksAddr target_;
    int in_fd_;
    int out_fd_;
};

class StdioDatagramRecvHalf final : public proxy::InboundDatagramRecvHalf {
public:
    StdioDatagramRecvHalf(const boost::asio::any_io_executor& executor, int fd, SocksAddr target)
        : in_(executor, fd), target_(std::move(target)) {}

    // One read of at most the buffer, from source 0.0.0.0:0 to the target. A failed read and the
    // end of the input are Fatal: the input has nothing more to give.
    Task<std::expected<proxy::InboundDatagramPacket, proxy::DatagramRecvError>> recv_from(
        ByteSpan buf) override;

private:
    StdioDescriptor in_;
    SocksAddr target_;
};

class StdioDatagramSendHalf final : public proxy::InboundDatagramSendHalf {
public:
    StdioDatagramSendHalf(const boost::asio::any_io_executor& executor, int fd)
        : out_(executor, fd) {}

    // Writes the whole payload and nothing around it; the reply source and client are not used.
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& src,
                                      const SocketAddr& client) override;
    Task<Result<void>> close() override { co_return Result<void>{}; }

private:
    StdioDescriptor out_;
};

}  // namespace vintrel::app
