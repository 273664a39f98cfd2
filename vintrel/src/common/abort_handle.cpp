#include "common/abort_handle.h"

#include "common/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>

namespace vintrel::common {

struct AbortHandle::State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    // Emitted only on the strand, where the task runs: the signal is not thread-safe.
    boost::asio::cancellation_signal signal;
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
};

void AbortHandle::abort() const {
    if (!state_ || state_->finished.load() || state_->abort_requested.exchange(true)) return;
    // Posted, never run inline: an abort from inside another handler must not re-enter it.
    boost::asio::post(state_->strand, [s = state_] {
        if (!s->finished.load()) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

bool AbortHandle::is_finished() const {
    return !state_ || state_->finished.load();
}

namespace {

bool is_abort_unwinding(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void log_escaped(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        VLOG_ERROR("vintrel::common", "task ended by exception: {}", err.what());
    } catch (...) {
        VLOG_ERROR("vintrel::common", "task ended by exception: {}", "unknown");
    }
}

// Starts the task on its state's strand, its cancellation slot tied to the abort handle.
void start_on_strand(const std::shared_ptr<AbortHandle::State>& state, Task<void> task) {
    auto slot = state->signal.slot();
    boost::asio::co_spawn(state->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                              state->finished.store(true);
                              // The unwinding that abort() asked for is the expected way out, not a failure.
                              if (e && !(state->abort_requested.load() && is_abort_unwinding(e)))
                                  log_escaped(e);
                          }));
}

}  // namespace

boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& executor) {
    using boost::asio::strand;
    if (const auto* s = executor.target<strand<boost::asio::any_io_executor>>())
        return s->get_inner_executor();
    if (const auto* s = executor.target<strand<boost::asio::io_context::executor_type>>())
        return s->get_inner_executor();
    return executor;
}

AbortHandle spawn_abortable(const boost::asio::any_io_executor& executor, Task<void> task) {
    auto state =
        std::make_shared<AbortHandle::State>(boost::asio::make_strand(unstranded(executor)));
    start_on_strand(state, std::move(task));
    return AbortHandle(std::move(state));
}

std::pair<AbortHandle, AbortRegistration> make_abort_pair(
    const boost::asio::any_io_executor& executor) {
    auto state =
        std::make_shared<AbortHandle::State>(boost::asio::make_strand(unstranded(executor)));
    return {AbortHandle(state), AbortRegistration(state)};
}

void spawn_registered(AbortRegistration registration, Task<void> task) {
    auto state = std::move(registration.state_);
    if (!state) return;
    // The start runs as a handler of the task's strand. A cancellation signalled there before the
    // coroutine's entry would throw outside the task, so an abort that came first is seen here and
    // the task never starts; one that comes later is signalled once the task waits somewhere.
    auto strand = state->strand;
    boost::asio::post(strand, [state = std::move(state), task = std::move(task)]() mutable {
        if (state->abort_requested.load()) {
            state->finished.store(true);
            return;
        }
        start_on_strand(state, std::move(task));
    });
}

}  // namespace vintrel::common
