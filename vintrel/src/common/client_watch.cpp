#include "common/client_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace vintrel::common {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWatchChunk = 4096;

}  // namespace

ClientWatchStream::ClientWatchStream(ProxyStreamPtr inner, const asio::any_io_executor& ex)
    : ForwardingStream(std::move(inner)),
      arrived_(ex, asio::steady_timer::time_point::max()),
      setup_read_done_(ex, asio::steady_timer::time_point::max()) {}

ProxyStreamPtr ClientWatchStream::unwrap(std::unique_ptr<ClientWatchStream> self) {
    if (self->held() == 0 && !self->ended_) return std::move(self->inner_);
    return self;
}

std::size_t ClientWatchStream::take(ByteSpan buf) {
    const std::size_t n = std::min(buf.size(), held());
    std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    if (pos_ == held_.size()) {
        // Handed out: the tunnel that follows the set-up keeps none of what was held for it.
        held_ = Bytes{};
        pos_ = 0;
    }
    return n;
}

Task<IoError> ClientWatchStream::watch() {
    watching_ = true;
    // However the watch ends, a reader waiting for it goes on by itself.
    struct Done {
        ClientWatchStream* s;
        ~Done() {
            s->watching_ = false;
            s->arrived_.cancel();
        }
    } done{this};

    std::array<std::uint8_t, kWatchChunk> chunk{};
    while (held() < kHoldLimit && !ended_) {
        if (setup_reading_) {
            // Two reads at once would race for the client's bytes; the set-up's tells us its end.
            setup_read_done_.expires_at(asio::steady_timer::time_point::max());
            co_await setup_read_done_.async_wait(kUseTuple);
            if (auto cs = co_await asio::this_coro::cancellation_state;
                cs.cancelled() != asio::cancellation_type::none)
                co_return IoError(ErrorKind::Cancelled, "watch cancelled");
            continue;
        }
        auto n = co_await inner_->read(chunk);
        // Bytes that came with the cancellation are kept all the same.
        if (n && *n > 0) {
            held_.insert(held_.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(*n));
            sent_any_ = true;
            arrived_.cancel();
        }
        if (auto cs = co_await asio::this_coro::cancellation_state;
            cs.cancelled() != asio::cancellation_type::none)
            co_return IoError(ErrorKind::Cancelled, "watch cancelled");
        if (!n) co_return std::move(n.error());
        if (*n == 0) {
            if (!sent_any_) co_return IoError::unexpected_eof("the client went away");
            ended_ = true;
            arrived_.cancel();
        }
    }
    // The set-up met the end itself, before the client sent anything.
    if (ended_ && !sent_any_) co_return IoError::unexpected_eof("the client went away");
    watching_ = false;
    // Rest until the set-up is over (this wait ends only by cancellation).
    asio::steady_timer rest(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    co_await rest.async_wait(kUseTuple);
    co_return IoError(ErrorKind::Cancelled, "watch cancelled");
}

Task<Result<std::size_t>> ClientWatchStream::read(ByteSpan buf) {
    for (;;) {
        if (held() > 0 || buf.empty()) co_return take(buf);
        if (ended_) co_return std::size_t{0};
        if (!watching_) co_return co_await read_inner(buf);
        // The watch's read is pending on the inner stream: what it brings is ours.
        arrived_.expires_at(asio::steady_timer::time_point::max());
        co_await arrived_.async_wait(kUseTuple);
        if (auto cs = co_await asio::this_coro::cancellation_state;
            cs.cancelled() != asio::cancellation_type::none)
            co_return fail(ErrorKind::Cancelled, "read cancelled");
    }
}

std::optional<Result<std::size_t>> ClientWatchStream::try_read(ByteSpan buf) {
    if (held() > 0 || buf.empty()) return Result<std::size_t>(take(buf));
    if (ended_) return Result<std::size_t>(std::size_t{0});
    if (watching_) return std::nullopt;
    auto n = inner_->try_read(buf);
    if (!n) return std::nullopt;
    return seen(std::move(*n), buf.size());
}

Result<std::size_t> ClientWatchStream::seen(Result<std::size_t> n, std::size_t asked) {
    if (n && *n > 0) sent_any_ = true;
    // The end was handed to the set-up; whoever reads after it meets it again.
    if (n && *n == 0 && asked > 0) ended_ = true;
    return n;
}

Task<Result<std::size_t>> ClientWatchStream::read_inner(ByteSpan buf) {
    setup_reading_ = true;
    struct Done {
        ClientWatchStream* s;
        ~Done() {
            s->setup_reading_ = false;
            s->setup_read_done_.cancel();
        }
    } done{this};
    auto n = co_await inner_->read(buf);
    co_return seen(std::move(n), buf.size());
}

}  // namespace vintrel::common
