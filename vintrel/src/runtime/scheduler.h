// The instance's scheduler: its event loops and the worker threads that drive them, and the two
// ways the engine's runners are joined.
#pragma once

#include "app/runner.h"
#include "lib.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vintrel::runtime {

// One event loop: an io_context whose shutdown and destruction the scheduler may order across
// all loops of the instance, as a task of one loop holds sockets and timers of the others.
class Loop final : public boost::asio::io_context {
public:
    using boost::asio::execution_context::destroy;
    using boost::asio::execution_context::shutdown;
};

// One event loop driven by the caller alone, or one event loop per worker thread, the first of
// which builds and runs the engine's own tasks. Each loop has its own reactor and its own relay
// turns; the stream listeners accept on every loop (event_loops.h).
class Scheduler {
public:
    explicit Scheduler(const RuntimeKind& kind);
    // Drops what is still queued on the loops. No loop runs while any is torn down, and every
    // loop's services are shut down (destroying what waits there, which may hold sockets and
    // timers of other loops) before any loop's services are destroyed. The workers' loops go
    // first, so the sessions' tasks end while the engine's own loop is whole.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    boost::asio::io_context& io() { return *loops_.front(); }

    // Drives `task` to completion on the first loop: on the calling thread alone before the
    // workers start, on the first worker once they run (the caller then only waits for the result).
    template <class T>
    T block_on(Task<T> task) {
        std::optional<T> out;
        std::exception_ptr err;
        auto done = std::make_shared<Completion>();
        boost::asio::co_spawn(boost::asio::make_strand(io()), std::move(task),
                              [&out, &err, done](std::exception_ptr e, T v) {
                                  err = e;
                                  out.emplace(std::move(v));
                                  done->set();
                              });
        drive(*done);
        if (err) std::rethrow_exception(err);
        return std::move(*out);
    }
    void block_on(Task<void> task);

    // One thread per loop; none with the single-threaded kind, whose loop the caller drives.
    Result<void> start_workers();

    // Stops every loop; what is still queued on them stays until the scheduler goes.
    void stop();

private:
    // Set by the completion handler of a block_on task, on whichever thread ran it. Shared with the
    // handler so that the waiter may return and go while the handler still holds it.
    struct Completion {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        void set();
        bool is_set();
    };

    void drive(Completion& done);

    std::size_t workers_ = 0;
    std::size_t stack_ = 0;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<pthread_t> threads_;
};

// Drives every runner concurrently, each on a strand of its own; ends when all of them have.
app::Runner run_all_runners(app::Runners runners);

// Keeps one side of a race undecided until the race is settled elsewhere.
Task<void> wait_forever();

}  // namespace vintrel::runtime
