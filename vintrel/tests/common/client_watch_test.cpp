#include "common/client_watch.h"

#include "app/fakes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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
        asio::steady_timer start(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await start.async_wait(asio::use_awaitable);  // the watch's read is pending by now
        std::uint8_t buf[3];
        EXPECT_FALSE(w->try_read(buf));  // nothing at once: the bytes are the watch's to take
        inner->push("abcdef");
        auto n = co_await w->read(buf);  // served from what the watch took
        if (n) during = text_of(ConstByteSpan(buf, *n));
        inner->push("gh");
        inner->close();
        asio::steady_timer settle(co_await asio::this_coro::executor,
                                  std::chrono::milliseconds(20));
        co_await settle.async_wait(asio::use_awaitable);
    };
    auto verdict = run_task(io, watch_while(*w, handshake()));
    EXPECT_FALSE(verdict) << "an end after bytes is a half-close, not a client gone";
    EXPECT_EQ(during, "abc");
    ProxyStreamPtr back = ClientWatchStream::unwrap(std::move(w));
    auto rest = run_task(io, testing::read_all(*back));
    ASSERT_TRUE(rest);
    EXPECT_EQ(text_of(*rest), "defgh");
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
