// Memory given back after a burst. The heap keeps what a burst of tunnels freed: thousands of
// closed tunnels leave their pages spread through it, and the allocator hands back only a free
// stretch at its very top. Once the tunnels have mostly gone and the engine has been quiet for a
// moment, the free pages are returned to the system in one pass.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vintrel::common {

// Free pages of the heap back to the system now, from glibc's arenas or jemalloc's, whichever
// the program allocates from.
void give_back_free_heap();

class BurstTrim {
public:
    struct Options {
        // How long no tunnel may have ended before the pass runs.
        std::chrono::steady_clock::duration quiet;
        // The pass runs only once at least this many tunnels have ended since the last one, and
        // at most half of the most there were since then are left.
        std::size_t min_drop;
        std::function<void()> trim;
    };

    explicit BurstTrim(Options options);
    BurstTrim(const BurstTrim&) = delete;
    BurstTrim& operator=(const BurstTrim&) = delete;

    // The engine's: give_back_free_heap after a second without a tunnel ending, once 256 have ended.
    static BurstTrim& process();

    void opened();
    // `ex` runs the one timer that waits for the quiet; it is armed only after a burst.
    void closed(const boost::asio::any_io_executor& ex);

    std::size_t passes() const;

private:
    boost::asio::awaitable<void> wait_for_quiet();
    bool burst_over_locked() const;

    Options options_;
    mutable std::mutex mu_;
    std::size_t live_ = 0;
    std::size_t peak_ = 0;
    std::chrono::steady_clock::time_point last_close_{};
    bool armed_ = false;
    std::size_t passes_ = 0;
};

// Counts one tunnel for as long as it lives.
class CountedTunnel {
public:
    CountedTunnel(BurstTrim& trim, boost::asio::any_io_executor ex)
        : trim_(trim), ex_(std::move(ex)) {
        trim_.opened();
    }
    ~CountedTunnel() { trim_.closed(ex_); }
    CountedTunnel(const CountedTunnel&) = delete;
    CountedTunnel& operator=(const CountedTunnel&) = delete;

private:
    BurstTrim& trim_;
    boost::asio::any_io_executor ex_;
};

}  // namespace vintrel::common
