#include "common/relay.h"

#include "common/heap_trim.h"
#include "common/race.h"
#include "common/turns.h"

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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// The awaited read of a direction that idles goes into this much of its own, not into the copy
// buffer: the copy buffer is taken when bytes flow and given back while the reader waits, so an
// idle tunnel holds no buffer it is not using. What arrives beyond it the fast path takes next.
constexpr std::size_t kWaitRead = 128;
// How long a direction cut by the deadline may still spend shutting its writer down.
constexpr auto kCutShutdownGrace = std::chrono::seconds(1);

struct Direction {
    ProxyStream& reader;
    ProxyStream& writer;
    std::size_t buffer_size;
    Bytes buf;  // empty while the direction waits for its reader
    std::array<std::uint8_t, kWaitRead> wait_buf;
    std::uint64_t amount = 0;
    // The client's new tunnel, when it has one: the downlink ends it with the answer's first byte.
    NewTunnel* new_tunnel = nullptr;
    bool answers = false;  // the downlink
    bool done = false;
    // Set when the deadline armed at the other direction's end passed before this one ended.
    bool cut = false;
};

// Counts bytes written; the first byte of the answer ends the new tunnel.
void wrote(Direction& d, std::size_t n) {
    d.amount += n;
    if (d.answers && d.new_tunnel) d.new_tunnel->end();
}

// Whether a direction waits for its turn before it moves bytes: once it has had its turn, and, while
// a new tunnel is being set up, as soon as its socket woke it (unless it is that new tunnel's), so
// every step of the new tunnel waits for at most one turn of one download, not of every download
// the same look at the sockets woke.
bool wait_first(const Direction& d, const Turns& turns, std::size_t turn, bool woke,
                std::size_t short_turn = kTurnBytes) {
    if (turns.due(turn, short_turn)) return true;
    return woke && turns.new_tunnels() && !(d.new_tunnel && d.new_tunnel->active());
}

// ---- the zero-copy path ----------------------------------------------------------------------

// 1 MiB (the largest pipe the kernel gives an unprivileged process by default): each splice
// moves up to that much, and the kernel's cost per byte falls with the size of a splice; twenty
// downloads on loopback used 15-30% less CPU per byte than through 256 KiB pipes, which in turn
// used a quarter less than the default 64 KiB. Where the system refuses that size, the next
// smaller one is asked for, and the default still works.
constexpr std::array<int, 2> kPipeSizes{1 << 20, 256 << 10};

// The kernel pipe a spliced direction moves its bytes through. It exists only while bytes flow:
// a direction that waits for its reader closes it, so an idle tunnel holds no descriptors and no
// pages for it.
class SplicePipe {
public:
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() { close(); }

    // 0, or the errno of a pipe that could not be made.
    int open() {
        if (fds_[0] >= 0) return 0;
        if (::pipe2(fds_.data(), O_NONBLOCK | O_CLOEXEC) != 0) return errno;
        for (int size : kPipeSizes) {
            if (::fcntl(fds_[1], F_SETPIPE_SZ, size) >= 0) break;
        }
        return 0;
    }
    void close() {
        for (int& fd : fds_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    int out() const { return fds_[0]; }
    int in() const { return fds_[1]; }

private:
    std::array<int, 2> fds_{-1, -1};
};

// As much as one splice from the socket asks for; the pipe takes what fits. While a new tunnel is
// being set up a splice asks for no more than a short turn: it cannot be cut short once it runs,
// and each of the new tunnel's steps may wait for one.
constexpr std::size_t kSpliceAsk = kPipeSizes[0];

enum class Spliced : std::uint8_t {
    Ended,        // the reader ended and everything it gave was written
    Unsupported,  // the kernel cannot splice these; nothing is held, the copy loop takes over
};

// splice(2) without waiting; -1 with errno set on failure, never EINTR.
ssize_t splice_now(int from, int to, std::size_t len) {
    ssize_t n;
    do {
        n = ::splice(from, nullptr, to, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool unsupported(int err) {
    return err == EINVAL || err == ENOSYS;
}

// What a pipe holds after a splice into the writer was refused goes out the ordinary way.
Task<Result<void>> write_pipe_out(Direction& d, SplicePipe& pipe, std::size_t held) {
    auto b = alloc_copy_buffer(std::min(held, d.buffer_size));
    if (!b) co_return fail(std::move(b.error()));
    while (held > 0) {
        auto n = ::read(pipe.out(), b->data(), std::min(held, b->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return fail(IoError::from_errno(n < 0 ? errno : EIO));
        if (auto w =
                co_await write_all(d.writer, ConstByteSpan(b->data(), static_cast<std::size_t>(n)));
            !w)
            co_return w;
        wrote(d, static_cast<std::size_t>(n));
        held -= static_cast<std::size_t>(n);
    }
    co_return co_await d.writer.flush();
}

// Moves the reader's bytes to the writer through a pipe, never through user space, until the
// reader ends. Waiting is Asio's readiness wait on the sockets, so a cancelled relay (its
// deadline, the engine's stop) ends it at the wait as it ends an awaited read or write.
Task<Result<Spliced>> splice_direction(Direction& d, asio::ip::tcp::socket& from,
                                       asio::ip::tcp::socket& to) {
    // A splice out of a socket waits on the descriptor's own flag, whatever the splice's flags say.
    boost::system::error_code ec;
    from.native_non_blocking(true, ec);
    if (!ec) to.native_non_blocking(true, ec);
    if (ec) co_return Spliced::Unsupported;
    SplicePipe pipe;
    bool moved = false;
    Turns turns(co_await asio::this_coro::executor);
    // Bytes moved since this direction last waited for its socket or its turn.
    std::size_t turn = 0;
    bool woke = false;
    for (;;) {
        if (wait_first(d, turns, turn, woke, kSplicedTurnBytes)) {
            turn = 0;
            co_await turns.wait();
        }
        woke = false;
        if (int err = pipe.open(); err != 0) {
            if (!moved) co_return Spliced::Unsupported;
            co_return fail(IoError::from_errno(err));
        }
        // The pipe is empty here, so "would wait" means the socket has nothing for now.
        const std::size_t ask = turns.new_tunnels() ? kSplicedTurnBytes : kSpliceAsk;
        auto n = splice_now(from.native_handle(), pipe.in(), ask);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                turn = 0;
                pipe.close();
                auto [wec] = co_await from.async_wait(asio::socket_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
                if (wec) co_return fail(IoError::from_code(wec));
                woke = true;
                continue;
            }
            if (!moved && unsupported(err)) co_return Spliced::Unsupported;
            co_return fail(IoError::from_errno(err));
        }
        d.reader.spliced(SpliceSide::Read, static_cast<std::size_t>(n));
        if (n == 0) co_return Spliced::Ended;
        turn += static_cast<std::size_t>(n);
        auto held = static_cast<std::size_t>(n);
        while (held > 0) {
            auto m = splice_now(pipe.out(), to.native_handle(), held);
            if (m < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    auto [wec] = co_await to.async_wait(asio::socket_base::wait_write,
                                                        asio::as_tuple(asio::use_awaitable));
                    if (wec) co_return fail(IoError::from_code(wec));
                    continue;
                }
                if (!moved && unsupported(err)) {
                    if (auto w = co_await write_pipe_out(d, pipe, held); !w)
                        co_return fail(std::move(w.error()));
                    co_return Spliced::Unsupported;
                }
                co_return fail(IoError::from_errno(err));
            }
            if (m == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
            moved = true;
            held -= static_cast<std::size_t>(m);
            wrote(d, static_cast<std::size_t>(m));
            d.writer.spliced(SpliceSide::Write, static_cast<std::size_t>(m));
        }
    }
}

// Both ends' sockets when every layer on both would let the bytes go past it right now.
std::optional<std::pair<asio::ip::tcp::socket*, asio::ip::tcp::socket*>> splice_ends(Direction& d) {
    auto* from = d.reader.splice_socket(SpliceSide::Read);
    if (!from) return std::nullopt;
    auto* to = d.writer.splice_socket(SpliceSide::Write);
    if (!to) return std::nullopt;
    return std::pair{from, to};
}

// The awaited read of a direction whose reader has no fast path and whose writer holds unflushed
// bytes. The writer is flushed only when the read really has to wait: the read starts first, and
// the flush looks once everything the event loop had ready has run. Such a reader, whose reads
// mostly complete at once, so costs no flush per chunk. A failed flush cancels the read. `flushed`
// tells whether the flush ran.
Task<std::pair<Result<std::size_t>, Result<void>>> read_flushing_on_wait(Direction& d,
                                                                         bool& flushed) {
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
        flushed = true;
        co_return co_await d.writer.flush();
    };
    auto [order, read_ep, read_res, flush_ep, flush_res] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, read(), asio::deferred), asio::co_spawn(ex, flush(), asio::deferred))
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

// The awaited reads, each in a frame of its own that exists only while it waits: the copy loop's
// frame stays for the whole life of the tunnel, and holds none of their temporaries.
// A reader without a fast path reads into the copy buffer, racing the flush if one is due.
Task<Result<std::size_t>> read_slow(Direction& d, bool& need_flush) {
    if (!need_flush) co_return co_await d.reader.read(ByteSpan(d.buf));
    bool flushed = false;
    auto [r, f] = co_await read_flushing_on_wait(d, flushed);
    if (!f) co_return fail(std::move(f.error()));
    need_flush = !flushed;
    co_return std::move(r);
}

// A reader with a fast path must be waited for: what the writer holds goes out first.
Task<Result<std::size_t>> read_waiting(Direction& d, ByteSpan into, bool& need_flush) {
    if (need_flush) {
        if (auto f = co_await d.writer.flush(); !f) co_return fail(std::move(f.error()));
        need_flush = false;
    }
    co_return co_await d.reader.read(into);
}

// Copies until the reader ends, each chunk written out in full before the next read. The writer is
// flushed only when the reader has nothing to give at once (and at the end), so a peer waiting for
// an answer never waits on bytes held back, while a bulk transfer is not pushed out chunk by chunk.
Task<Result<void>> copy_one_direction(Direction& d) {
    bool need_flush = false;
    // A reader that has never answered try_read, even right after an awaited read filled the
    // small wait buffer, has no fast path: its awaited reads take the whole copy buffer, which the
    // direction then keeps. One answer shows it has one after all.
    bool slow_reader = false;
    bool fast_seen = false;
    bool wait_read_full = false;
    // Cleared once the kernel has refused to splice these ends.
    bool may_splice = true;
    // Bytes moved since this direction last waited for its reader or its turn.
    std::size_t turn = 0;
    // An empty buffer reads nothing, which counts as the end of the input.
    if (d.buffer_size == 0) co_return co_await d.writer.flush();
    Turns turns(co_await asio::this_coro::executor);
    bool woke = false;
    for (;;) {
        if (wait_first(d, turns, turn, woke)) {
            turn = 0;
            // The writer keeps what it gathered across the turn: a turn always comes, and the
            // bytes leave with the next chunk or at the flush before the reader is waited for.
            co_await turns.wait();
        }
        woke = false;
        if (may_splice) {
            if (auto ends = splice_ends(d)) {
                // A writer that names its socket holds nothing: what it was given has been sent.
                d.buf = Bytes{};
                auto s = co_await splice_direction(d, *ends->first, *ends->second);
                if (!s) co_return fail(std::move(s.error()));
                if (*s == Spliced::Ended) co_return Result<void>{};
                may_splice = false;
                need_flush = false;
                continue;
            }
        }
        if (d.buf.empty()) {
            auto b = alloc_copy_buffer(d.buffer_size);
            if (!b) co_return fail(std::move(b.error()));
            d.buf = std::move(*b);
        }
        ByteSpan into(d.buf);
        auto n = d.reader.try_read(into);
        if (n) {
            fast_seen = true;
            slow_reader = false;
        } else {
            // A reader with a fast path that answers "would wait" is waited for through the event
            // loop; one without may answer its awaited reads at once, so its bytes keep counting.
            if (fast_seen) {
                turn = 0;
                woke = true;
            }
            // A reader that could be spliced from while the writer still holds bytes: once they
            // are out the writer may name its socket too.
            if (may_splice && need_flush && d.reader.splice_socket(SpliceSide::Read)) {
                if (auto f = co_await d.writer.flush(); !f) co_return fail(std::move(f.error()));
                need_flush = false;
                if (splice_ends(d)) continue;
            }
            if (wait_read_full && !fast_seen) slow_reader = true;
            if (slow_reader) {
                n = co_await read_slow(d, need_flush);
            } else {
                d.buf = Bytes{};
                into = ByteSpan(d.wait_buf).first(std::min(d.buffer_size, kWaitRead));
                n = co_await read_waiting(d, into, need_flush);
            }
        }
        wait_read_full = false;
        if (!*n) co_return fail(std::move(n->error()));
        const std::size_t len = **n;
        if (len == 0) break;
        // A read that filled the whole buffer has most likely left more behind it.
        const bool more = len == into.size();
        if (more && into.data() == d.wait_buf.data()) wait_read_full = true;
        std::size_t pos = 0;
        while (pos < len) {
            auto chunk = ConstByteSpan(into).subspan(pos, len - pos);
            auto w = d.writer.try_write(chunk, more);
            if (!w) w = co_await d.writer.write(chunk);
            if (!*w) co_return fail(std::move(w->error()));
            if (**w == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
            pos += **w;
            wrote(d, **w);
        }
        turn += len;
        need_flush = true;
    }
    d.buf = Bytes{};
    if (!need_flush) co_return Result<void>{};
    co_return co_await d.writer.flush();
}

// The two directions and the one deadline of a relay. The deadline is armed when the first
// direction ends and cuts the other one if it has not ended by then.
struct Relay {
    Direction up;
    Direction down;
    std::chrono::steady_clock::duration up_timeout;    // the uplink's time after the downlink ended
    std::chrono::steady_clock::duration down_timeout;  // the downlink's time after the uplink ended
    asio::steady_timer deadline;
};

// Completes when the deadline passes, marking the direction still running as cut. Re-arming the
// timer aborts the pending wait, which then waits again for the new instant.
Task<void> wait_deadline(Relay& relay) {
    for (;;) {
        auto [ec] = co_await relay.deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        if (!ec) break;
    }
    relay.up.cut = !relay.up.done;
    relay.down.cut = !relay.down.done;
}

Task<Result<void>> run_direction(Relay& relay, Direction& d) {
    Direction& other = &d == &relay.up ? relay.down : relay.up;
    Result<void> copied;
    try {
        copied = co_await copy_one_direction(d);
    } catch (const boost::system::system_error&) {
        // Cancelled: by the deadline, or because the whole relay is being cancelled.
        if (!d.cut) throw;
    }
    if (d.cut) {
        // A deadline that passed ends the direction as if its reader had ended; bytes read but not
        // yet written are dropped. The writer is still shut down.
        co_await asio::this_coro::reset_cancellation_state();
    } else if (!copied) {
        co_return copied;
    }
    // An answer that ended (or was never asked for) ends the new tunnel too.
    if (d.answers && d.new_tunnel) d.new_tunnel->end();
    if (d.cut) {
        // A shutdown delivers what the writer took first, and the deadline was most likely reached
        // because the peer takes nothing: give it a short grace, then leave the stream to be
        // dropped, which resets the connection, rather than hold the session on that peer.
        auto s = co_await with_timeout(d.writer.shutdown(), kCutShutdownGrace,
                                       "shutdown after the deadline");
        if (!s && s.error().kind != ErrorKind::TimedOut) co_return s;
    } else if (auto s = co_await d.writer.shutdown(); !s) {
        co_return s;
    }
    d.done = true;
    if (!other.done)
        relay.deadline.expires_after(&other == &relay.up ? relay.up_timeout : relay.down_timeout);
    co_return Result<void>{};
}

// Decides for the relay's group: everything still running is cancelled at the first failure; the
// deadline's wait once both directions have ended; the direction the deadline cut once it passed.
struct RelayCondition {
    const Relay& relay;
    asio::cancellation_type operator()(const std::exception_ptr& e, const Result<void>& r) const {
        if (e || !r) return asio::cancellation_type::all;
        return relay.up.done && relay.down.done ? asio::cancellation_type::all
                                                : asio::cancellation_type::none;
    }
    asio::cancellation_type operator()(const std::exception_ptr&) const {
        return asio::cancellation_type::all;
    }
};

}  // namespace

Task<Result<std::optional<std::size_t>>> read_within(ProxyStream& stream, ByteSpan buf,
                                                     std::chrono::steady_clock::duration wait) {
    // Bytes that are there already (the client's request, which came during the handshake) need
    // neither the timer nor a task of their own.
    if (auto ready = stream.try_read(buf)) {
        if (!*ready) co_return fail(std::move(ready->error()));
        co_return std::optional<std::size_t>{**ready};
    }
    // Not `read || timer`: that operator drops the loser's result, and a read that completes in
    // the instant the timer fires would lose its bytes. The group hands back both results.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, wait);
    auto [order, read_error, read_result, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, stream.read(buf), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    const bool timer_first = order[0] == 1;
    if (read_error) {
        if (timer_first) co_return std::optional<std::size_t>{};  // the cancelled read unwound
        std::rethrow_exception(read_error);
    }
    if (read_result) co_return std::optional<std::size_t>{*read_result};
    if (timer_first)
        co_return std::optional<std::size_t>{};  // the read failed because it was cancelled
    co_return fail(std::move(read_result.error()));
}

// GCC 12 mistakes the coroutine frame's allocation and release for a mismatched pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<std::pair<std::uint64_t, std::uint64_t>>> copy_bidirectional_with_timeout(
    ProxyStream& a, ProxyStream& b, std::size_t buffer_size,
    std::chrono::steady_clock::duration uplink_timeout,
    std::chrono::steady_clock::duration downlink_timeout) {
    auto ex = co_await asio::this_coro::executor;
    CountedTunnel counted(BurstTrim::process(), ex);
    Relay relay{Direction{a, b, buffer_size, {}, {}}, Direction{b, a, buffer_size, {}, {}},
                uplink_timeout, downlink_timeout,
                asio::steady_timer(ex, asio::steady_timer::time_point::max())};
    // Asked once: the layers over the client's connection stay as they are for the relay's life.
    relay.up.new_tunnel = relay.down.new_tunnel = a.new_tunnel();
    relay.down.answers = true;

    // The first failing direction ends the relay: the other is cancelled wherever it is.
    auto [order, up_ep, up_res, down_ep, down_res, deadline_ep] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, run_direction(relay, relay.up), asio::deferred),
            asio::co_spawn(ex, run_direction(relay, relay.down), asio::deferred),
            asio::co_spawn(ex, wait_deadline(relay), asio::deferred))
            .async_wait(RelayCondition{relay}, asio::use_awaitable);
    (void)deadline_ep;

    for (std::size_t i : order) {
        if (i == 2) continue;
        const auto& ep = i == 0 ? up_ep : down_ep;
        auto& res = i == 0 ? up_res : down_res;
        if (ep) std::rethrow_exception(ep);
        if (!res) co_return fail(std::move(res.error()));
    }
    co_return std::pair{relay.up.amount, relay.down.amount};
}
#pragma GCC diagnostic pop

}  // namespace vintrel::common
