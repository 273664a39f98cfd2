// Detached tasks that can be stopped from outside.
//   AbortHandle h = spawn_abortable(ex, serve(listener));
//   h.abort();   // cancels the task at its current (or next) suspension point
// Dropping an AbortHandle leaves the task running; hold an AbortOnDrop to tie the task's life to
// a scope or an owner.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <utility>

namespace vintrel::common {

class AbortHandle {
public:
    struct State;

    AbortHandle() = default;  // refers to no task; abort() does nothing, is_finished() is true
    explicit AbortHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Requests terminal cancellation; safe from any thread, any number of times.
    void abort() const;
    // True once the task has run to its end (normally, by an exception, or by being aborted).
    bool is_finished() const;

private:
    std::shared_ptr<State> state_;
};

// Aborts its task when destroyed; move-only.
class AbortOnDrop {
public:
    AbortOnDrop() = default;
    explicit AbortOnDrop(AbortHandle handle) : handle_(std::move(handle)) {}
    AbortOnDrop(AbortOnDrop&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            handle_.abort();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    AbortOnDrop(const AbortOnDrop&) = delete;
    AbortOnDrop& operator=(const AbortOnDrop&) = delete;
    ~AbortOnDrop() { handle_.abort(); }

    const AbortHandle& handle() const { return handle_; }
    void abort() const { handle_.abort(); }
    bool is_finished() const { return handle_.is_finished(); }

private:
    AbortHandle handle_;
};

// The executor under `executor`'s strand, or `executor` itself when it is none. A task that starts
// another one on a strand of its own makes that strand here: a strand made over a strand would
// queue the new task behind everything on the first (every connection of a listener, say).
boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& executor);

// Runs the task on a strand of its own. An exception escaping it is logged, never rethrown.
AbortHandle spawn_abortable(const boost::asio::any_io_executor& executor, Task<void> task);

// The task side of an abort pair, for a task that is built now and started later: its handle can
// be handed out (and aborted) before the task runs. Move-only; dropping it unstarted is fine.
class AbortRegistration {
public:
    AbortRegistration() = default;
    AbortRegistration(AbortRegistration&&) noexcept = default;
    AbortRegistration& operator=(AbortRegistration&&) noexcept = default;
    AbortRegistration(const AbortRegistration&) = delete;
    AbortRegistration& operator=(const AbortRegistration&) = delete;

private:
    friend std::pair<AbortHandle, AbortRegistration> make_abort_pair(
        const boost::asio::any_io_executor&);
    friend void spawn_registered(AbortRegistration, Task<void>);
    explicit AbortRegistration(std::shared_ptr<AbortHandle::State> state)
        : state_(std::move(state)) {}
    std::shared_ptr<AbortHandle::State> state_;
};

// A handle and its registration, on a strand of their own over `executor`.
std::pair<AbortHandle, AbortRegistration> make_abort_pair(
    const boost::asio::any_io_executor& executor);
// Starts `task` under the registration, like spawn_abortable; a task whose handle was aborted
// before it started never runs. An empty registration runs nothing.
void spawn_registered(AbortRegistration registration, Task<void> task);

}  // namespace vintrel::common
