// What every fuzz harness shares: a reader over the fuzzer's bytes, those bytes as the reads of a
// peer's stream, and a way to run a coroutine to its end on a context of the harness's own.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//       fuzz::Input in(data, size);
//       const auto piece = in.byte();
//       boost::asio::io_context io;
//       auto r = fuzz::finish(io, parse(*fuzz::scripted(in.rest(), piece)));
//       return 0;
//   }
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/proxy_stream.h"
#include "proxy/mod.h"
#include "session.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vintrel::fuzz {

// Takes the fuzzer's bytes from the front; past the end every byte is 0 and every span empty, so
// a harness reads its choices without checking the length first.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    std::uint8_t byte() {
        if (pos_ >= data_.size()) return 0;
        return data_[pos_++];
    }
    // Big-endian, like the wire formats.
    std::uint16_t u16() {
        const auto hi = byte();
        return static_cast<std::uint16_t>((hi << 8) | byte());
    }
    // At most n bytes.
    ConstByteSpan take(std::size_t n) {
        n = std::min(n, data_.size() - pos_);
        const auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    ConstByteSpan rest() { return take(data_.size() - pos_); }
    bool empty() const { return pos_ >= data_.size(); }

private:
    ConstByteSpan data_;
    std::size_t pos_ = 0;
};

// The bytes as reads of `piece` bytes each (0: all in one read), so that a parser also meets its
// input cut at every place.
std::deque<Bytes> pieces(ConstByteSpan data, std::size_t piece);
std::unique_ptr<test::ScriptedStream> scripted(ConstByteSpan data, std::size_t piece);

// Fails the run (abort: the fuzzer's crash) with a message on standard error.
[[noreturn]] void crash(const char* what);

// Runs `task`, and what it started, until nothing is ready to run any more. What the engine's
// timers are for (deadlines, grace periods) cannot start with a peer whose bytes are all there, so
// a task still unfinished gets a few seconds more and is then a hang: a crash. An exception that
// escapes the task is rethrown, and so also ends the run as a crash.
void settle(boost::asio::io_context& io);
template <class T>
T finish(boost::asio::io_context& io, Task<T> task) {
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    settle(io);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.restart();
        io.run_for(std::chrono::seconds(5));
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            crash("the task waits although its peer has nothing more to send");
    }
    return done.get();
}

// Reads `stream` to its end or its first error, taking turns between the non-blocking and the
// awaited read; at most `max_reads` reads.
void read_all(boost::asio::io_context& io, ProxyStream& stream, std::size_t buf_size = 4096,
              std::size_t max_reads = 1 << 16);

// An inbound's handshake with a client that sends `client` (in reads of `piece` bytes), then the
// stream it hands on read to its end. Gives the handshake's result (a datagram transport is left
// for the harness).
Result<proxy::InboundTransport> accept(boost::asio::io_context& io,
                                       const proxy::InboundStreamHandler& handler,
                                       ConstByteSpan client, std::size_t piece);

// Lines of every level are formatted and written (to /dev/null), so that what logging does with
// hostile text runs too. Once per process.
void log_everything();

}  // namespace vintrel::fuzz
