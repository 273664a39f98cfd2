#include "common/io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <new>
#include <stdexcept>

namespace vintrel::common {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

Result<Bytes> alloc_copy_buffer(std::size_t size) {
    try {
        return Bytes(size);
    } catch (const std::bad_alloc& e) {
        return fail_other(std::string("new buffer failed: ") + e.what());
    } catch (const std::length_error& e) {
        return fail_other(std::string("new buffer failed: ") + e.what());
    }
}

namespace {

struct Direction {
    ProxyStream& reader;
    ProxyStream& writer;
    Bytes buf;
    // Armed only when the other direction has ended.
    asio::steady_timer deadline;
    std::uint64_t amount = 0;
    bool done = false;
};

// Reads that complete at once run back to back without a trip through the event loop; after this
// many in a row the direction lets the other tasks of the thread run.
constexpr unsigned kReadyRun = 64;

// The awaited read of a direction whose writer holds unflushed bytes. The writer is flushed only
// when the read really has to wait: the read starts first, and the flush looks once everything the
// event loop had ready has run. A reader without a fast path of its own, whose reads mostly
// complete at once, so costs no flush per chunk. A failed flush cancels the read.
Task<std::pair<Result<std::size_t>, Result<void>>> read_flushing_on_wait(Direction& d) {
    auto ex = co_await asio::this_coro::executor;
    bool read_done = false;
    auto read = [&]() -> Task<Result<std::size_t>> {
        auto r = co_await d.reader.read(ByteSpan(d.buf));
        read_done = true;
        co_return r;
    };
    auto flush = [&]() -> Task<Result<void>> {
        co_await asio::post(ex, asio::use_awaitable);
        if (read_done) co_return Result<void>{};
        co_return co_await d.writer.flush();
    };
    auto [order, read_ep, read_res, flush_ep, flush_res] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, read(), asio::deferred),
                                                         asio::co_spawn(ex, flush(), asio::deferred))
            .async_wait(
                [](const std::exception_ptr& e, const auto& r) {
                    return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
                },
                asio::use_awaitable);
    (void)order;
    // One side failing cancels the other, and then the failure is what counts.
    if (read_ep && !flush_ep && !flush_res) {
        co_return std::pair{Result<std::size_t>(std::size_t{0}), std::move(flush_res)};
    }
    if (flush_ep && !read_ep && !read_res) co_return std::pair{std::move(read_res), Result<void>{}};
    if (read_ep) std::rethrow_exception(read_ep);
    if (flush_ep) std::rethrow_exception(flush_ep);
    co_return std::pair{std::move(read_res), std::move(flush_res)};
}

// Copies until the reader ends, each chunk written out in full before the next read. The writer is
// flushed only when the reader has nothing to give at once (and at the end), so a peer waiting for
// an answer never waits on bytes held back, while a bulk transfer is not pushed out chunk by chunk.
Task<Result<void>> copy_one_direction(Direction& d) {
    auto ex = co_await asio::this_coro::executor;
    bool need_flush = false;
    unsigned run = 0;
    // An empty buffer reads nothing, which counts as the end of the input.
    while (!d.buf.empty()) {
        if (run == kReadyRun) {
            run = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
        auto n = d.reader.try_read(ByteSpan(d.buf));
        if (n) {
            ++run;
        } else if (need_flush) {
            auto [r, f] = co_await read_flushing_on_wait(d);
            if (!f) co_return f;
            n = std::move(r);
            need_flush = false;
            run = 0;
        } else {
            n = co_await d.reader.read(ByteSpan(d.buf));
            run = 0;
        }
        if (!*n) co_return fail(std::move(n->error()));
        const std::size_t len = **n;
        if (len == 0) break;
        // A read that filled the whole buffer has most likely left more behind it.
        const bool more = len == d.buf.size();
        std::size_t pos = 0;
        while (pos < len) {
            auto chunk = ConstByteSpan(d.buf).subspan(pos, len - pos);
            auto w = d.writer.try_write(chunk, more);
            if (!w) w = co_await d.writer.write(chunk);
            if (!*w) co_return fail(std::move(w->error()));
            if (**w == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
            pos += **w;
            d.amount += **w;
        }
        need_flush = true;
    }
    co_return co_await d.writer.flush();
}

// Completes when the direction's deadline passes. Re-arming the timer (when the other direction
// ends) aborts the pending wait, which then waits again for the new instant.
Task<void> wait_deadline(asio::steady_timer& t) {
    for (;;) {
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

Task<Result<void>> run_direction(Direction& d, Direction& other, std::chrono::steady_clock::duration other_timeout) {
    auto r = co_await (copy_one_direction(d) || wait_deadline(d.deadline));
    // A deadline that passed ends the direction as if its reader had ended; bytes read but not yet
    // written are dropped.
    if (r.index() == 0) {
        if (auto& res = std::get<0>(r); !res) co_return res;
    }
    if (auto s = co_await d.writer.shutdown(); !s) co_return s;
    d.done = true;
    if (!other.done) other.deadline.expires_after(other_timeout);
    co_return Result<void>{};
}

}  // namespace

Task<Result<std::optional<std::size_t>>> read_within(ProxyStream& stream, ByteSpan buf,
                                                     std::chrono::steady_clock::duration wait) {
    // Not `read || timer`: that operator drops the loser's result, and a read that completes in
    // the instant the timer fires would lose its bytes. The group hands back both results.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, wait);
    auto [order, read_error, read_result, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, stream.read(buf), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    const bool timer_first = order[0] == 1;
    if (read_error) {
        if (timer_first) co_return std::optional<std::size_t>{};  // the cancelled read unwound
        std::rethrow_exception(read_error);
    }
    if (read_result) co_return std::optional<std::size_t>{*read_result};
    if (timer_first) co_return std::optional<std::size_t>{};  // the read failed because it was cancelled
    co_return fail(std::move(read_result.error()));
}

// GCC 12 mistakes the coroutine frame's allocation and release for a mismatched pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<std::pair<std::uint64_t, std::uint64_t>>> copy_bidirectional_with_timeout(
    ProxyStream& a, ProxyStream& b, std::size_t buffer_size, std::chrono::steady_clock::duration uplink_timeout,
    std::chrono::steady_clock::duration downlink_timeout) {
    auto up_buf = alloc_copy_buffer(buffer_size);
    if (!up_buf) co_return fail(std::move(up_buf.error()));
    auto down_buf = alloc_copy_buffer(buffer_size);
    if (!down_buf) co_return fail(std::move(down_buf.error()));

    auto ex = co_await asio::this_coro::executor;
    const auto never = asio::steady_timer::time_point::max();
    Direction up{a, b, std::move(*up_buf), asio::steady_timer(ex, never)};
    Direction down{b, a, std::move(*down_buf), asio::steady_timer(ex, never)};

    // The first failing direction ends the relay: the other is cancelled wherever it is.
    auto [order, up_ep, up_res, down_ep, down_res] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, run_direction(up, down, downlink_timeout), asio::deferred),
            asio::co_spawn(ex, run_direction(down, up, uplink_timeout), asio::deferred))
            .async_wait(
                [](const std::exception_ptr& e, const Result<void>& r) {
                    return e || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
                },
                asio::use_awaitable);

    for (std::size_t i : order) {
        const auto& ep = i == 0 ? up_ep : down_ep;
        auto& res = i == 0 ? up_res : down_res;
        if (ep) std::rethrow_exception(ep);
        if (!res) co_return fail(std::move(res.error()));
    }
    co_return std::pair{up.amount, down.amount};
}
#pragma GCC diagnostic pop

}  // namespace vintrel::common
