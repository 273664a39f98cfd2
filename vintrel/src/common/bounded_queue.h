// A bounded multi-producer, multi-consumer queue for coroutines. Closing it refuses new values but
// keeps what it holds: receivers drain it and only then see the end. Thread-safe; cancelling a
// waiting send or receive leaves the queue as if it had never been called.
#pragma once

#include "common/detail/wait_list.h"
#include "common/proxy_stream.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace vintrel::common {

enum class SendError { Full, Closed };

template <class T>
class BoundedQueue {
public:
    // On failure the value comes back with the reason, so nothing is lost by trying.
    using TrySendResult = std::expected<void, std::pair<SendError, T>>;

    // A capacity of 0 is taken as 1: a queue that can hold nothing could never pass a value on.
    explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    TrySendResult try_send(T value) {
        detail::Wakeups wake;
        std::lock_guard lk(mutex_);
        if (closed_) return std::unexpected(std::pair{SendError::Closed, std::move(value)});
        if (items_.size() >= capacity_)
            return std::unexpected(std::pair{SendError::Full, std::move(value)});
        push_locked(wake, std::move(value));
        return {};
    }

    // Enqueues even when the queue is full (never when it is closed: false, the value is dropped),
    // for a value that a destructor must hand over and cannot wait to. The caller bounds how many
    // such values there can be.
    bool force_send(T value) {
        detail::Wakeups wake;
        std::lock_guard lk(mutex_);
        if (closed_) return false;
        push_locked(wake, std::move(value));
        return true;
    }

    // Waits for room; false when the queue is (or becomes) closed, and the value is dropped.
    // A waiting sender is served in arrival order: its value enters the queue the moment room
    // appears. Throws system_error (operation_aborted) when cancelled before that.
    Task<bool> send(T value) {
        {
            detail::Wakeups wake;
            std::lock_guard lk(mutex_);
            if (closed_) co_return false;
            if (items_.size() < capacity_ && senders_.empty()) {
                push_locked(wake, std::move(value));
                co_return true;
            }
        }
        auto [ec] = co_await detail::park(
            mutex_, senders_, [&value](detail::Waiter& w) { w.payload = &value; },
            [this, &value](detail::Wakeups& wake) -> std::optional<detail::error_code> {
                if (closed_) return closed_code();
                if (items_.size() < capacity_ && senders_.size() == 1) {
                    // Room appeared between the first look and parking.
                    push_locked(wake, std::move(value));
                    return detail::error_code{};
                }
                return std::nullopt;
            });
        if (ec == closed_code()) co_return false;
        if (ec) throw boost::system::system_error(ec, "send");
        co_return true;
    }

    // The next value; nullopt only once the queue is closed and empty. Throws system_error
    // (operation_aborted) when cancelled while waiting; no value is taken then.
    Task<std::optional<T>> recv() {
        for (;;) {
            if (auto v = try_take()) co_return std::move(*v);
            {
                std::lock_guard lk(mutex_);
                if (items_.empty() && closed_) co_return std::nullopt;
            }
            auto [ec] = co_await detail::park(
                mutex_, receivers_, [](detail::Waiter&) {},
                [this](detail::Wakeups&) -> std::optional<detail::error_code> {
                    if (!items_.empty() || closed_) return detail::error_code{};
                    return std::nullopt;
                });
            if (ec) throw boost::system::system_error(ec, "recv");
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) {
                // Woken for a value at the moment we were cancelled: leave it for another receiver.
                {
                    detail::Wakeups wake;
                    std::lock_guard lk(mutex_);
                    if (!items_.empty() || closed_) wake.take_front(receivers_);
                }
                throw boost::system::system_error(boost::asio::error::operation_aborted, "recv");
            }
        }
    }

    std::optional<T> try_recv() { return try_take(); }

    // Refuses further sends (waiting senders get false); what is queued can still be received.
    void close() {
        detail::Wakeups wake;
        std::lock_guard lk(mutex_);
        close_locked(wake);
    }

    // Makes the next value taken the last one: the receive that takes it closes the queue in the
    // same step, so a sender waiting for room then gets false instead of the place it freed.
    void close_on_next_take() {
        std::lock_guard lk(mutex_);
        close_on_take_ = true;
    }

    bool is_closed() const {
        std::lock_guard lk(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    static detail::error_code closed_code() { return boost::asio::error::shut_down; }

    // Every value that enters wakes at most one receiver; a woken receiver that finds the value
    // gone (taken by a faster receiver) parks again.
    void push_locked(detail::Wakeups& wake, T value) {
        items_.push_back(std::move(value));
        wake.take_front(receivers_);
    }

    void close_locked(detail::Wakeups& wake) {
        if (closed_) return;
        closed_ = true;
        wake.take_all(senders_, closed_code());
        wake.take_all(receivers_, {});
    }

    std::optional<T> try_take() {
        detail::Wakeups wake;
        std::lock_guard lk(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        if (close_on_take_) {
            close_locked(wake);
        } else if (!senders_.empty()) {
            // The freed place goes to the longest-waiting sender, whose value moves in now.
            T* offered = static_cast<T*>(senders_.front().payload);
            wake.take_front(senders_);
            push_locked(wake, std::move(*offered));
        }
        return v;
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> items_;
    bool closed_ = false;
    bool close_on_take_ = false;
    detail::WaitList senders_;
    detail::WaitList receivers_;
};

}  // namespace vintrel::common
