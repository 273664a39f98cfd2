#include "common/turns.h"

#include "common/detail/wait_list.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace vintrel::common {

namespace asio = boost::asio;

namespace detail {

// The copy loops of one event loop that wait for their turn. One "pass" handler is queued on the
// loop while any wait: it lets the first waiter go and queues itself again behind it, so every
// pass of the loop (which includes one look at the sockets) runs whatever else became ready and
// one waiter's turn.
class TurnQueue final : public asio::execution_context::service {
public:
    using key_type = TurnQueue;
    static inline asio::execution_context::id id;

    explicit TurnQueue(asio::execution_context& ctx) : service(ctx) {}

    static TurnQueue& of(const asio::any_io_executor& ex) {
        return asio::use_service<TurnQueue>(asio::query(ex, asio::execution::context));
    }

    // Whether a new tunnel's set-up counts on this loop now. The copy loops ask after every chunk
    // past a short turn: while none is linked the answer costs one relaxed load.
    bool new_tunnel_counts() {
        if (counting_.load(std::memory_order_relaxed) == 0) return false;
        std::lock_guard lk(tunnels_mu_);
        drop_expired(std::chrono::steady_clock::now());
        return head_ != nullptr;
    }

    void link(NewTunnel& t) {
        std::lock_guard lk(tunnels_mu_);
        if (t.linked_) unlink(t);
        // Started now, so the list stays ordered by start: the oldest is always at its head.
        t.since_ = std::chrono::steady_clock::now();
        t.prev_ = tail_;
        t.next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = &t;
        tail_ = &t;
        t.linked_ = true;
        counting_.fetch_add(1, std::memory_order_relaxed);
    }

    void unlink_locked(NewTunnel& t) {
        std::lock_guard lk(tunnels_mu_);
        if (t.linked_) unlink(t);
    }

    // `to` takes the place of `from` in the list.
    void moved(NewTunnel& from, NewTunnel& to) {
        std::lock_guard lk(tunnels_mu_);
        to.linked_ = std::exchange(from.linked_, false);
        to.since_ = from.since_;
        to.prev_ = std::exchange(from.prev_, nullptr);
        to.next_ = std::exchange(from.next_, nullptr);
        if (!to.linked_) return;
        (to.prev_ ? to.prev_->next_ : head_) = &to;
        (to.next_ ? to.next_->prev_ : tail_) = &to;
    }

    bool counts(const NewTunnel& t) {
        std::lock_guard lk(tunnels_mu_);
        drop_expired(std::chrono::steady_clock::now());
        return t.linked_;
    }

    void watch(int fd) {
        std::lock_guard lk(listeners_mu_);
        listeners_.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
        polled_at_ = {};
        watched_.store(listeners_.size(), std::memory_order_relaxed);
    }

    void unwatch(int fd) {
        std::lock_guard lk(listeners_mu_);
        std::erase_if(listeners_, [fd](const pollfd& p) { return p.fd == fd; });
        watched_.store(listeners_.size(), std::memory_order_relaxed);
    }

    // Whether a connection waits to be accepted on a watched listener: one look, never a wait.
    // Copy loops ask after every chunk past a short turn and at every wake-up, so the answer is
    // kept for a while: at most one poll per kPollEvery, however many ask. A connection that
    // comes meanwhile waits at most that long for the downloads to take short turns (the loop
    // itself sees it at its next look at the sockets). Polled every 50 us, nearly after every
    // splice, it cost 20 downloads about a quarter more CPU per byte.
    bool connection_waits() {
        if (watched_.load(std::memory_order_relaxed) == 0) return false;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lk(listeners_mu_);
        if (now - polled_at_ < kPollEvery) return waiting_connection_;
        int n;
        do {
            n = ::poll(listeners_.data(), listeners_.size(), 0);
        } while (n < 0 && errno == EINTR);
        polled_at_ = now;
        waiting_connection_ = n > 0;
        return waiting_connection_;
    }

    auto wait() {
        return detail::park(
            mu_, waiting_, [](detail::Waiter&) {},
            [this](detail::Wakeups&) -> std::optional<detail::error_code> {
                if (!pass_queued_) {
                    pass_queued_ = true;
                    queue_pass(waiting_.back().executor);
                }
                return std::nullopt;
            });
    }

private:
    void queue_pass(const asio::any_io_executor& ex) {
        asio::post(ex, [this] { pass(); });
    }

    void pass() {
        asio::any_io_executor next;
        bool more = false;
        {
            // Declared before the lock: the waiter's handler is posted once the lock is let go.
            detail::Wakeups wake;
            std::lock_guard lk(mu_);
            wake.take_front(waiting_);
            more = pass_queued_ = !waiting_.empty();
            if (more) next = waiting_.front().executor;
        }
        // Behind the waiter just let go.
        if (more) queue_pass(next);
    }

    void shutdown() override {
        detail::WaitList dropped;
        {
            std::lock_guard lk(mu_);
            dropped.swap(waiting_);
        }
    }

    void unlink(NewTunnel& t) {
        (t.prev_ ? t.prev_->next_ : head_) = t.next_;
        (t.next_ ? t.next_->prev_ : tail_) = t.prev_;
        t.prev_ = t.next_ = nullptr;
        t.linked_ = false;
        counting_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Set-ups past their bound no longer count; they stay unlinked until they resume.
    void drop_expired(std::chrono::steady_clock::time_point now) {
        while (head_ && now - head_->since_ >= kSetUpBound) unlink(*head_);
    }

    std::mutex tunnels_mu_;
    NewTunnel* head_ = nullptr;
    NewTunnel* tail_ = nullptr;
    std::atomic<long> counting_{0};

    static constexpr std::chrono::milliseconds kPollEvery{1};
    std::mutex listeners_mu_;
    std::vector<pollfd> listeners_;
    std::chrono::steady_clock::time_point polled_at_{};
    bool waiting_connection_ = false;
    std::atomic<std::size_t> watched_{0};
    std::mutex mu_;
    detail::WaitList waiting_;
    bool pass_queued_ = false;
};

}  // namespace detail

Turns::Turns(const asio::any_io_executor& ex) : queue_(&detail::TurnQueue::of(ex)) {}

bool Turns::due(std::size_t bytes, std::size_t short_turn) const {
    if (bytes < short_turn) return false;
    if (bytes >= kLongTurnBytes) return true;
    return new_tunnels();
}

bool Turns::new_tunnels() const {
    return queue_->new_tunnel_counts() || queue_->connection_waits();
}

Task<void> Turns::wait() {
    auto [ec] = co_await queue_->wait();
    if (ec) throw boost::system::system_error(ec, "wait_turn");
}

NewTunnel::NewTunnel(const asio::any_io_executor& ex) : queue_(&detail::TurnQueue::of(ex)) {
    queue_->link(*this);
}

NewTunnel::NewTunnel(NewTunnel&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {
    if (queue_) queue_->moved(other, *this);
}

void NewTunnel::hold() {
    if (queue_) queue_->unlink_locked(*this);
}

void NewTunnel::resume() {
    if (queue_) queue_->link(*this);
}

void NewTunnel::end() {
    if (!queue_) return;
    queue_->unlink_locked(*this);
    queue_ = nullptr;
}

bool NewTunnel::active() const {
    return queue_ && queue_->counts(*this);
}

WatchedListener::WatchedListener(const asio::any_io_executor& ex, int fd)
    : queue_(&detail::TurnQueue::of(ex)), fd_(fd) {
    queue_->watch(fd_);
}

WatchedListener::~WatchedListener() {
    queue_->unwatch(fd_);
}

}  // namespace vintrel::common
