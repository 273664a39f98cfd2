#include "common/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vintrel::common {

std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

boost::asio::thread_pool& worker_pool() {
    const auto threads = std::clamp<std::size_t>(usable_cores(), 2, 5) - 1;
    // Created after the crypto library is set up and so destroyed before its exit-time clean-up:
    // a job still running at exit finishes against a working library.
    static boost::asio::thread_pool pool(threads);
    return pool;
}

}  // namespace vintrel::common
