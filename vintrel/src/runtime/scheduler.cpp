/*
 * Runs the engine's coroutines on one or more event loops, driven either by the calling thread or
 * by one thread per loop. The constructor creates the loops and publishes them through
 * set_event_loops; block_on then spawns a task on the first loop and drive() waits for its
 * Completion. Whether threads_ is empty decides how drive() waits, so the same block_on works
 * before and after start_workers().
 */
#include "runtime/scheduler.h"

#include "common/event_loops.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>

namespace vintrel::runtime {

namespace asio = boost::asio;

Scheduler::Scheduler(const RuntimeKind& kind) {
    if (std::holds_alternative<MultiThreadDefault>(kind)) {
        workers_ = default_worker_count();
        stack_ = std::get<MultiThreadDefault>(kind).stack_size;
    } else if (std::holds_alternative<MultiThreadSized>(kind)) {
        // A request for 0 workers still gets one thread. Only the remaining kind leaves workers_
        // at 0, which means one loop and no thread.
        workers_ = std::max<std::size_t>(1, std::get<MultiThreadSized>(kind).workers);
        stack_ = std::get<MultiThreadSized>(kind).stack_size;
    }
    const std::size_t n = std::max<std::size_t>(1, workers_);
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < n; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        // The work guard keeps run() from returning while its loop has nothing to do; stop() drops
        // it.
        work_.emplace_back(loops_.back()->get_executor());
        executors.push_back(loops_.back()->get_executor());
    }
    common::set_event_loops(*loops_.front(), std::move(executors));
}

Scheduler::~Scheduler() {
    stop();
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) (*it)->shutdown();
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) (*it)->destroy();
}

void Scheduler::block_on(Task<void> task) {
    std::exception_ptr err;
    auto done = std::make_shared<Completion>();
    // err can be captured by reference because block_on stays in drive() until set() is called. It
    // is written before set(), whose mutex makes it visible to the waiting thread.
    asio::co_spawn(asio::make_strand(io()), std::move(task), [&err, done](std::exception_ptr e) {
        err = e;
        done->set();
    });
    drive(*done);
    if (err) std::rethrow_exception(err);
}

Result<void> Scheduler::start_workers() {
    for (std::size_t i = 0; i < workers_; ++i) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // A size of 0 keeps the system's default stack. Smaller sizes are raised to
        // PTHREAD_STACK_MIN, as pthread_attr_setstacksize rejects anything below it.
        if (stack_ > 0)
            pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_, PTHREAD_STACK_MIN));
        pthread_t t;
        int rc = pthread_create(
            &t, &attr,
            [](void* p) -> void* {
                static_cast<Loop*>(p)->run();
                return nullptr;
            },
            loops_[i].get());
        pthread_attr_destroy(&attr);
        // pthread_create returns its error number instead of setting errno. Threads started before
        // the failure keep running and stay in threads_, so stop() still joins them.
        if (rc != 0) return fail(IoError::from_errno(rc));
        threads_.push_back(t);
    }
    return {};
}

// Call it from outside the workers, as a thread cannot join itself. A second call finds no guards
// and no threads left, so the destructor can follow an explicit stop().
void Scheduler::stop() {
    work_.clear();
    for (auto& l : loops_) l->stop();
    for (auto t : threads_) pthread_join(t, nullptr);
    threads_.clear();
}

void Scheduler::Completion::set() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
}

bool Scheduler::Completion::is_set() {
    std::lock_guard lk(mu);
    return done;
}

// No polling: an idle engine sleeps in the event loop (or here) until a socket, one of its
// timers or the shutdown signal wakes it.
void Scheduler::drive(Completion& done) {
    if (threads_.empty()) {
        // The completion handler runs on this very thread, so each handler run is a chance to
        // find the task done.
        while (!done.is_set()) {
            // On a stopped io_context run_one() returns at once without running a handler, so
            // without the restart this loop would spin.
            if (io().stopped()) io().restart();
            io().run_one();
        }
        return;
    }
    std::unique_lock lk(done.mu);
    // The flag is checked under the mutex set() takes, so a task that finished before the wait
    // began is not missed. Waiting here on the first worker itself would block the loop that has
    // to run the task.
    done.cv.wait(lk, [&] { return done.done; });
}

app::Runner run_all_runners(app::Runners runners) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<app::Runner>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(runners.size());
    // Deferred operations start nothing yet; the group launches them together when it is awaited.
    for (auto& r : runners)
        ops.push_back(asio::co_spawn(asio::make_strand(ex), std::move(r), asio::deferred));
    if (ops.empty()) co_return;
    // The group's result is dropped, so a runner that ends with an exception counts as ended and
    // neither cancels the others nor rethrows here.
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

Task<void> wait_forever() {
    // The expiry is the clock's last time point, so in practice the wait ends by cancellation or
    // by the coroutine being destroyed.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

}  // namespace vintrel::runtime
