#include "common/turns.h"

#include "common/detail/wait_list.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

namespace vintrel::common {

namespace {

namespace asio = boost::asio;

// The copy loops of one event loop that wait for their turn. One "pass" handler is queued on the
// loop while any wait: it lets the first waiter go and queues itself again behind it, so every
// pass of the loop (which includes one look at the sockets) runs whatever else became ready and
// one waiter's turn.
class TurnQueue final : public asio::execution_context::service {
public:
    using key_type = TurnQueue;
    static inline asio::execution_context::id id;

    explicit TurnQueue(asio::execution_context& ctx) : service(ctx) {}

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

    std::mutex mu_;
    detail::WaitList waiting_;
    bool pass_queued_ = false;
};

}  // namespace

Task<void> wait_turn() {
    auto ex = co_await asio::this_coro::executor;
    auto& queue = asio::use_service<TurnQueue>(asio::query(ex, asio::execution::context));
    auto [ec] = co_await queue.wait();
    if (ec) throw boost::system::system_error(ec, "wait_turn");
}

}  // namespace vintrel::common
