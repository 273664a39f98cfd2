// A channel for exactly one value, with a sending and a receiving end. Thread-safe.
//   auto [tx, rx] = OneShot<int>::make();
//   tx.send(7);                        // false once the receiver is gone
//   std::optional<int> v = co_await rx.recv();   // nullopt when the sender went without sending
#pragma once

#include "common/detail/wait_list.h"
#include "common/proxy_stream.h"

#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vintrel::common {

template <class T>
struct OneShot {
    class Sender;
    class Receiver;
    static std::pair<Sender, Receiver> make();

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_done = false;  // sent, or dropped without sending
        bool receiver_gone = false;
        detail::WaitList receivers;
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                finish();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { finish(); }

        // Hands the value over; false (and the value is dropped) when the receiver is gone or a
        // value was already sent.
        bool send(T value) {
            if (!state_) return false;
            detail::Wakeups wake;
            std::lock_guard lk(state_->mutex);
            if (state_->sender_done || state_->receiver_gone) return false;
            state_->value.emplace(std::move(value));
            state_->sender_done = true;
            wake.take_all(state_->receivers, {});
            return true;
        }

    private:
        friend struct OneShot;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

        void finish() {
            if (!state_) return;
            detail::Wakeups wake;
            std::lock_guard lk(state_->mutex);
            state_->sender_done = true;
            wake.take_all(state_->receivers, {});
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                finish();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { finish(); }

        // The value, or nullopt when the sender went without sending (or it was received
        // already). Throws system_error (operation_aborted) when cancelled while waiting; the
        // value then stays for a later recv().
        Task<std::optional<T>> recv() {
            for (;;) {
                {
                    std::lock_guard lk(state_->mutex);
                    if (state_->value) {
                        std::optional<T> v = std::move(state_->value);
                        state_->value.reset();
                        co_return v;
                    }
                    if (state_->sender_done) co_return std::nullopt;
                }
                auto [ec] = co_await detail::park(
                    state_->mutex, state_->receivers, [](detail::Waiter&) {},
                    [s = state_.get()](detail::Wakeups&) -> std::optional<detail::error_code> {
                        if (s->sender_done) return detail::error_code{};
                        return std::nullopt;
                    });
                if (ec) throw boost::system::system_error(ec, "recv");
            }
        }

    private:
        friend struct OneShot;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

        void finish() {
            if (!state_) return;
            std::lock_guard lk(state_->mutex);
            state_->receiver_gone = true;
            state_->value.reset();
        }

        std::shared_ptr<State> state_;
    };
};

template <class T>
std::pair<typename OneShot<T>::Sender, typename OneShot<T>::Receiver> OneShot<T>::make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
}

}  // namespace vintrel::common
