/*
 * Checks that a forwarding wrapper hands each stream call to the stream it owns without altering
 * it. A recording stream sits underneath, writes down the calls with their sizes or flags, and
 * answers with fixed, mostly distinct values. The test makes the calls through the wrapper,
 * compares the answers as they return, and at the end compares the whole log, so a missing, extra,
 * reordered or changed call fails.
 */
#include "common/proxy_stream.h"

#include "support/run_task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vintrel {
namespace {

namespace asio = boost::asio;

// The stream below: every call is written down, and each answers with a value of its own, so a
// call that did not arrive, or arrived as another, shows.
class Recorder final : public ProxyStream {
public:
    // The socket is borrowed, not owned, and must outlive the recorder. Its address is merely
    // handed back, so it need not be open.
    explicit Recorder(asio::ip::tcp::socket* socket) : socket_(socket) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        // The length is logged so that a wrapper passing on a shortened or different span is
        // noticed; the buffer itself is left untouched.
        note("read", buf.size());
        co_return std::size_t{1};
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        note("write", buf.size());
        co_return std::size_t{2};
    }
    Task<Result<void>> flush() override {
        note("flush");
        co_return Result<void>{};
    }
    Task<Result<void>> shutdown() override {
        note("shutdown");
        co_return Result<void>{};
    }
    Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
        note("write_vectored", bufs.size());
        co_return std::size_t{3};
    }
    // This call is not logged, so its return value is the sole evidence that it was passed on.
    bool is_write_vectored() const override { return true; }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        note("try_read", buf.size());
        return Result<std::size_t>(4);
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override {
        // The flag becomes part of the logged name, which exposes a wrapper that drops or inverts
        // it.
        note(more ? "try_write more" : "try_write", buf.size());
        return Result<std::size_t>(5);
    }
    asio::ip::tcp::socket* splice_socket(SpliceSide side) override {
        // Both sides return the same socket, so a swapped side would show in the log alone.
        note(side == SpliceSide::Read ? "splice_socket read" : "splice_socket write");
        return socket_;
    }
    void spliced(SpliceSide side, std::size_t n) override {
        note(side == SpliceSide::Read ? "spliced read" : "spliced write", n);
    }

    // Public because the test reads it after the recorder has been moved into the wrapper.
    std::vector<std::string> calls;

private:
    void note(const std::string& what, std::size_t n) {
        calls.push_back(what + " " + std::to_string(n));
    }
    void note(const std::string& what) { calls.push_back(what); }

    asio::ip::tcp::socket* socket_;
};

// A wrapper that changes nothing.
class PassOn final : public ForwardingStream {
public:
    using ForwardingStream::ForwardingStream;
};

// Every call of the interface, awaitable, fast, vectored and splicing, reaches the stream below
// as it was made, and its answer comes back unchanged.
TEST(ForwardingStream, PassesEveryCallOnUnchanged) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    auto below = std::make_unique<Recorder>(&socket);
    // Taken before the move, while below still points to the recorder. Moving the unique_ptr does
    // not move the object, so the reference stays valid as long as s lives.
    auto& calls = below->calls;
    PassOn s(std::move(below));

    std::array<std::uint8_t, 8> buf{};
    // Two overlapping views of one array are enough here, as the recorder logs the number of spans
    // and not their lengths.
    const std::array<ConstByteSpan, 2> bufs{ConstByteSpan(buf).first(2), ConstByteSpan(buf)};
    EXPECT_EQ(*test::run_task(io, s.read(buf)), 1u);
    // Sizes vary from call to call, so a length that ended up in the wrong call would not match.
    EXPECT_EQ(*test::run_task(io, s.write(ConstByteSpan(buf).first(6))), 2u);
    EXPECT_TRUE(test::run_task(io, s.flush()));
    EXPECT_TRUE(test::run_task(io, s.shutdown()));
    EXPECT_EQ(*test::run_task(io, s.write_vectored(bufs)), 3u);
    EXPECT_TRUE(s.is_write_vectored());
    // Two dereferences: the outer optional says that an answer was available at once, and the
    // inner result holds the byte count.
    EXPECT_EQ(**s.try_read(ByteSpan(buf).first(7)), 4u);
    EXPECT_EQ(**s.try_write(ConstByteSpan(buf).first(5), true), 5u);
    EXPECT_EQ(**s.try_write(ConstByteSpan(buf).first(4), false), 5u);
    EXPECT_EQ(s.splice_socket(SpliceSide::Read), &socket);
    EXPECT_EQ(s.splice_socket(SpliceSide::Write), &socket);
    s.spliced(SpliceSide::Read, 9);
    s.spliced(SpliceSide::Write, 10);

    EXPECT_EQ(calls, (std::vector<std::string>{
                         "read 8", "write 6", "flush", "shutdown", "write_vectored 2", "try_read 7",
                         "try_write more 5", "try_write 4", "splice_socket read",
                         "splice_socket write", "spliced read 9", "spliced write 10"}));
}

}  // namespace
}  // namespace vintrel
