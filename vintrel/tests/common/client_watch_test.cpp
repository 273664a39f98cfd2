#include "common/client_watch.h"

#include "app/fakes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using testing::bytes_of;
using testing::GatedStream;
using testing::run_task;
using testing::text_of;

// Runs `during` while the watch runs, then stops the watch the way the set-up does (by
// cancelling it); gives the watch's verdict when it ended first.
Task<std::optional<IoError>> watch_while(ClientWatchStream& w, Task<void> during) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, e2, gone] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(during), asio::deferred),
            asio::co_spawn(ex, w.watch(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return gone;
    co_return std::nullopt;
}

// Looks at `done` every millisecond until it holds, for at most five seconds.
Task<bool> until(std::function<bool()> done) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !done(); ++i) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
    }
    co_return done();
}

TEST(ClientWatch, IdleClientGivesItsStreamBackUnwrapped) {
    asio::io_context io;
    auto inner = std::make_unique<GatedStream>(io.get_executor());
    auto* raw = inner.get();
    auto w = std::make_unique<ClientWatchStream>(std::move(inner), io.get_executor());
    auto verdict = run_task(io, watch_while(*w, []() -> Task<void> { co_return; }()));
    EXPECT_FALSE(verdict);
    auto back = ClientWatchStream::unwrap(std::move(w));
    EXPECT_EQ(back.get(), raw);  // nothing held: the relay gets the plain stream and its fast path
}

TEST(ClientWatch, ReadsWaitForTheWatchAndHeldBytesComeFirst) {
    asio::io_context io;
    auto inner = std::make_shared<GatedStream>(io.get_executor());
    auto w = std::make_unique<ClientWatchStream>(testing::share(inner), io.get_executor());
    std::string during;
    auto handshake = [&]() -> Task<void> {
        EXPECT_TRUE(co_await until([&] { return inner->reads == 1; }));  // the watch's read
        std::uint8_t buf[3];
        EXPECT_FALSE(w->try_read(buf));  // nothing at once: the bytes are the watch's to take
        inner->push("abcdef");
        auto n = co_await w->read(buf);  // served from what the watch took
        if (n) during = text_of(ConstByteSpan(buf, *n));
        inner->push("gh");
        inner->close();
        // The watch's second read takes "gh", its third meets the end.
        EXPECT_TRUE(co_await until([&] { return inner->reads == 3; }));
    };
    auto verdict = run_task(io, watch_while(*w, handshake()));
    EXPECT_FALSE(verdict) << "an end after bytes is a half-close, not a client gone";
    EXPECT_EQ(during, "abc");
    ProxyStreamPtr back = ClientWatchStream::unwrap(std::move(w));
    auto rest = run_task(io, testing::read_all(*back));
    ASSERT_TRUE(rest);
    EXPECT_EQ(text_of(*rest), "defgh");
}

// A client whose request and end of sending are both there before the set-up looks: try_read
// hands them over at once, as a TCP socket does.
class SentAndEnded final : public ProxyStream {
public:
    explicit SentAndEnded(std::string request) : rest_(bytes_of(request)) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override { co_return take(buf); }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override { return take(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override { co_return buf.size(); }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    int reads_at_end = 0;

private:
    Result<std::size_t> take(ByteSpan buf) {
        const std::size_t n = std::min(buf.size(), rest_.size());
        if (n == 0) ++reads_at_end;
        std::copy_n(rest_.begin(), n, buf.begin());
        rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    Bytes rest_;
};

// The set-up takes the request itself before the watch has begun (an outbound on a connection
// already open reads the client's first bytes without waiting once), then the watch sees only
// the end: that is a half-close after a request, not a client gone.
TEST(ClientWatch, BytesTheSetupTookAreSentBytes) {
    for (const bool by_read : {false, true}) {
        asio::io_context io;
        auto sent = std::make_unique<SentAndEnded>("GET / HTTP/1.0\r\n\r\n");
        auto* client = sent.get();
        auto w = std::make_unique<ClientWatchStream>(std::move(sent), io.get_executor());
        std::string taken;
        auto setup = [&]() -> Task<void> {
            std::uint8_t buf[64];
            // Not a conditional expression: GCC 12 mishandles a co_await result inside one.
            Result<std::size_t> n = std::size_t{0};
            if (by_read)
                n = co_await w->read(buf);
            else
                n = *w->try_read(buf);
            if (n) taken = text_of(ConstByteSpan(buf, *n));
            // The watch meets the end meanwhile.
            EXPECT_TRUE(co_await until([&] { return client->reads_at_end > 0; }));
        };
        auto verdict = run_task(io, watch_while(*w, setup()));
        EXPECT_FALSE(verdict) << (by_read ? "read: " : "try_read: ") << verdict->message;
        EXPECT_EQ(taken, "GET / HTTP/1.0\r\n\r\n");
        ProxyStreamPtr back = ClientWatchStream::unwrap(std::move(w));
        auto rest = run_task(io, testing::read_all(*back));
        ASSERT_TRUE(rest);
        EXPECT_TRUE(rest->empty()) << "the end is handed on to the relay";
    }
}

// The set-up met the end before any byte came: the client did go.
TEST(ClientWatch, EndTheSetupMetFirstIsAClientGone) {
    asio::io_context io;
    ClientWatchStream w(std::make_unique<SentAndEnded>(""), io.get_executor());
    auto verdict = run_task(io, watch_while(w, [&]() -> Task<void> {
                                std::uint8_t buf[8];
                                (void)w.try_read(buf);
                                asio::steady_timer never(co_await asio::this_coro::executor,
                                                         std::chrono::hours(1));
                                co_await never.async_wait(asio::use_awaitable);
                            }()));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->message, "the client went away");
}

TEST(ClientWatch, EndBeforeAnyByteIsAClientGone) {
    asio::io_context io;
    auto inner = std::make_unique<GatedStream>(io.get_executor());
    inner->close();
    ClientWatchStream w(std::move(inner), io.get_executor());
    auto verdict = run_task(io, watch_while(w, [&]() -> Task<void> {
                                asio::steady_timer never(co_await asio::this_coro::executor,
                                                         std::chrono::hours(1));
                                co_await never.async_wait(asio::use_awaitable);
                            }()));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(verdict->message, "the client went away");
}

}  // namespace
}  // namespace vintrel::common
