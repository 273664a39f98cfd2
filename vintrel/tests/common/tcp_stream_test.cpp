#include "common/race.h"
#include "common/tcp_stream.h"
#include "support/run_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::run_task;

struct Pair {
    std::unique_ptr<TcpStream> client;
    std::unique_ptr<TcpStream> server;
};

Task<Pair> connect_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_return Pair{std::make_unique<TcpStream>(std::move(client)),
                   std::make_unique<TcpStream>(std::move(server))};
}

std::string text(const Bytes& b, std::size_t n) {
    return std::string(b.begin(), b.begin() + n);
}

TEST(TcpStream, RelaysBothWaysAndShutdownGivesThePeerTheEnd) {
    asio::io_context ctx;
    run_task(ctx, []() -> Task<void> {
        auto [client, server] = co_await connect_pair();
        std::string hello = "hello";
        EXPECT_TRUE(co_await write_all(
            *client,
            ConstByteSpan(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
        Bytes buf(5);
        EXPECT_TRUE(co_await read_exact(*server, buf));
        EXPECT_EQ(text(buf, 5), "hello");

        // Vectored write sends every piece it can, in order.
        Bytes a{'a', 'b'}, empty, c{'c'};
        std::vector<ConstByteSpan> pieces{a, empty, c};
        auto n = co_await server->write_vectored(pieces);
        TASK_ASSERT_TRUE(n);
        EXPECT_EQ(*n, 3u);
        Bytes back(3);
        EXPECT_TRUE(co_await read_exact(*client, back));
        EXPECT_EQ(text(back, 3), "abc");

        EXPECT_TRUE(co_await client->shutdown());
        auto eof = co_await server->read(buf);
        TASK_ASSERT_TRUE(eof);
        EXPECT_EQ(*eof, 0u);
        // Half-closed: the other direction still works.
        EXPECT_TRUE(co_await write_all(*server, a));
        auto got = co_await client->read(buf);
        TASK_ASSERT_TRUE(got);
        EXPECT_EQ(*got, 2u);
    }());
}

// Fills the socket until it refuses more without waiting, then gathers `tail` bytes with `more`;
// returns the bytes written in all.
std::size_t fill_then_gather(TcpStream& s, std::size_t tail) {
    const Bytes block(64 * 1024, 'f');
    std::size_t total = 0;
    for (int i = 0; i < 10'000; ++i) {
        auto n = s.try_write(block, false);
        if (!n) break;
        total += **n;
    }
    const Bytes small(tail, 'g');
    auto n = s.try_write(small, true);
    EXPECT_TRUE(n && *n && **n == tail) << "gathered while the socket is full";
    return total + tail;
}

// Gathered bytes were reported written: a shutdown on a full socket sends them before the end,
// and a drop that could not send them resets the connection instead of ending it.
TEST(TcpStream, GatheredBytesLeaveBeforeTheEndOrTheConnectionIsReset) {
    asio::io_context ctx;
    run_task(ctx, []() -> Task<void> {
        auto [client, server] = co_await connect_pair();
        const std::size_t sent = fill_then_gather(*client, 1000);
        auto read_all = [&]() -> Task<Result<std::size_t>> {
            Bytes buf(64 * 1024);
            std::size_t got = 0;
            for (int i = 0; i < 1'000'000; ++i) {
                auto n = co_await server->read(buf);
                if (!n) co_return fail(n.error());
                if (*n == 0) co_return got;
                got += *n;
            }
            co_return fail_other("too many reads");
        };
        auto [shut, got] = co_await (client->shutdown() && read_all());
        EXPECT_TRUE(shut);
        TASK_ASSERT_TRUE(got);
        EXPECT_EQ(*got, sent);
    }());
    run_task(ctx, []() -> Task<void> {
        auto [client, server] = co_await connect_pair();
        fill_then_gather(*client, 1000);
        client.reset();
        Bytes buf(64 * 1024);
        Result<std::size_t> n = std::size_t{0};
        for (int i = 0; i < 1'000'000; ++i) {
            n = co_await server->read(buf);
            if (!n || *n == 0) break;
        }
        EXPECT_FALSE(n) << "the peer saw an orderly end after bytes were lost";
    }());
}

TEST(TcpStream, TimedOutReadLosesNoByte) {
    asio::io_context ctx;
    run_task(ctx, []() -> Task<void> {
        auto [client, server] = co_await connect_pair();
        Bytes buf(16);
        auto read_once = [&]() -> Task<Result<std::size_t>> {
            co_return co_await server->read(buf);
        };
        auto timed = co_await with_timeout(read_once(), 5ms, "read timed out");
        TASK_ASSERT_TRUE(!timed);
        EXPECT_EQ(timed.error().kind, ErrorKind::TimedOut);
        Bytes data{'x', 'y', 'z'};
        EXPECT_TRUE(co_await write_all(*client, data));
        EXPECT_TRUE(co_await read_exact(*server, ByteSpan(buf).first(3)));
        EXPECT_EQ(text(buf, 3), "xyz");
    }());
}

// Waits until the socket has something to read (data, its end or an error), at most `limit`.
Task<bool> readable(TcpStream& s, std::chrono::steady_clock::duration limit = 20s) {
    auto wait = [&]() -> Task<Result<void>> {
        auto [ec] = co_await s.socket().async_wait(tcp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(IoError::from_code(ec));
        co_return Result<void>{};
    };
    co_return (co_await with_timeout(wait(), limit, "not readable")).has_value();
}

// The non-blocking forms: nothing while they would wait, and then nothing is consumed or sent;
// bytes written with the hold-back hint arrive once flushed; the end and errors read as with read.
TEST(TcpStream, NonBlockingFormsNeverWaitAndLoseNothing) {
    asio::io_context ctx;
    run_task(ctx, []() -> Task<void> {
        auto [client, server] = co_await connect_pair();
        client->socket().set_option(tcp::no_delay(true));
        Bytes buf(64);
        EXPECT_FALSE(server->try_read(buf).has_value());

        // Held back until the flush, then in order with a plain write after it.
        Bytes held(100, 'h'), plain{'p'};
        auto w = client->try_write(held, true);
        TASK_ASSERT_TRUE(w && *w);
        EXPECT_EQ(**w, held.size());
        EXPECT_TRUE(co_await client->flush());
        EXPECT_TRUE(co_await write_all(*client, plain));
        Bytes got(101);
        auto r = co_await with_timeout(read_exact(*server, got), 20s, "held-back bytes never sent");
        TASK_ASSERT_TRUE(r);
        EXPECT_EQ(text(got, 101), std::string(100, 'h') + "p");

        // Fill the peer's window until a write would wait: the peer then reads exactly what the
        // non-blocking writes reported.
        server->socket().set_option(tcp::socket::receive_buffer_size(4096));
        client->socket().set_option(tcp::socket::send_buffer_size(4096));
        Bytes block(16384, 'z');
        std::size_t sent = 0;
        bool would_block = false;
        for (int i = 0; i < 100000 && !would_block; ++i) {
            auto n = client->try_write(block, false);
            if (!n) {
                would_block = true;
                break;
            }
            TASK_ASSERT_TRUE(*n);
            sent += **n;
        }
        EXPECT_TRUE(would_block);
        EXPECT_TRUE(co_await client->shutdown());
        std::size_t received = 0;
        // Small reads, so that the stream batches them.
        Bytes small(1000);
        for (int i = 0; i < 1000000; ++i) {
            auto n = server->try_read(small);
            if (!n) {
                EXPECT_TRUE(co_await readable(*server));
                continue;
            }
            TASK_ASSERT_TRUE(*n);
            if (**n == 0) break;
            received += **n;
        }
        EXPECT_EQ(received, sent);
        auto end = server->try_read(buf);
        TASK_ASSERT_TRUE(end && *end);
        EXPECT_EQ(**end, 0u);
    }());
}

// Batches never reorder bytes: writes with and without the hold-back hint, awaited and vectored
// writes and flushes, and non-blocking and awaited reads, all mixed and small enough to batch,
// carry a patterned stream byte-exact.
TEST(TcpStream, BatchedAndPlainFormsMixedKeepEveryByteInOrder) {
    asio::io_context ctx;
    run_task(ctx, []() -> Task<void> {
        auto [client, server] = co_await connect_pair();
        Bytes data(1 << 20);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        auto send = [&]() -> Task<Result<void>> {
            std::size_t pos = 0;
            for (int i = 0; pos < data.size(); ++i) {
                auto piece = ConstByteSpan(data).subspan(
                    pos, std::min<std::size_t>(1000 + i % 7, data.size() - pos));
                std::optional<Result<std::size_t>> fast;
                if (i % 5 != 4) fast = client->try_write(piece, i % 5 != 3);
                std::array<ConstByteSpan, 1> pieces{piece};
                // No co_await inside a conditional expression: GCC 12 has been seen to run both branches.
                Result<std::size_t> n = std::size_t{0};
                if (fast)
                    n = std::move(*fast);
                else if (i % 10 == 4)
                    n = co_await client->write_vectored(pieces);
                else
                    n = co_await client->write(piece);
                if (!n) co_return fail(n.error());
                pos += *n;
                if (i % 97 == 0) {
                    if (auto f = co_await client->flush(); !f) co_return f;
                }
            }
            if (auto f = co_await client->flush(); !f) co_return f;
            co_return co_await client->shutdown();
        };
        auto receive = [&]() -> Task<Result<Bytes>> {
            Bytes out, buf(1000);
            for (int i = 0; i < 1000000; ++i) {
                std::optional<Result<std::size_t>> fast;
                if (i % 3 != 2) fast = server->try_read(buf);
                if (!fast) fast = co_await server->read(buf);
                auto& n = *fast;
                if (!n) co_return fail(n.error());
                if (*n == 0) co_return out;
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            co_return fail_other("too many reads");
        };
        auto [sent, got] = co_await (send() && receive());
        EXPECT_TRUE(sent) << sent.error().message;
        TASK_ASSERT_TRUE(got);
        EXPECT_TRUE(*got == data);
    }());
}

TEST(TcpStream, ErrorsAreMappedToKinds) {
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking read" : "awaited read");
        asio::io_context ctx;
        run_task(ctx, [non_blocking]() -> Task<void> {
            auto [client, server] = co_await connect_pair();
            // Closing with unread data makes the kernel answer with a reset.
            Bytes data(64, 'q');
            EXPECT_TRUE(co_await write_all(*client, data));
            co_await test::yield_times(3);
            server->socket().close();
            Bytes buf(64);
            Result<std::size_t> r = std::size_t{1};
            for (int i = 0; i < 100 && r && *r > 0; ++i) {
                if (!non_blocking) {
                    r = co_await client->read(buf);
                    continue;
                }
                EXPECT_TRUE(co_await readable(*client));
                if (auto fast = client->try_read(buf)) r = std::move(*fast);
            }
            TASK_ASSERT_TRUE(!r);
            EXPECT_EQ(r.error().kind, ErrorKind::ConnectionReset);
            EXPECT_FALSE(r.error().message.empty());
        }());
    }
}

}  // namespace
}  // namespace vintrel::common
