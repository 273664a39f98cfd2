#include "common/worker_pool.h"

#include <algorithm>
#include <thread>

namespace vintrel::common {

boost::asio::thread_pool& worker_pool() {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
    // Created after the crypto library is set up and so destroyed before its exit-time clean-up:
    // a job still running at exit finishes against a working library.
    static boost::asio::thread_pool pool(threads);
    return pool;
}

}  // namespace vintrel::common
