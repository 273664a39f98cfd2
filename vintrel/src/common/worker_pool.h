// Threads for CPU-heavy work that may run beside the event loop (the bulk decryption of a fast
// download), so one connection's crypto does not hold its event-loop thread alone. One small
// pool for the whole process, started at its first use; its threads sleep while there is no work.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <utility>

namespace vintrel::common {

// The cores the calling thread may run on (its affinity mask, which a cpuset narrows too), at
// least 1; hardware_concurrency counts every core of the machine.
std::size_t usable_cores();

// One thread per usable core beyond the first, at least one and at most four.
boost::asio::thread_pool& worker_pool();

// Runs `job` on a pool thread. It must own (or share) everything it touches: the caller may be
// gone before it runs, and at process exit a job not yet started is dropped unrun. It must not
// throw.
template <class Job>
void run_on_worker(Job job) {
    boost::asio::post(worker_pool(), std::move(job));
}

}  // namespace vintrel::common
