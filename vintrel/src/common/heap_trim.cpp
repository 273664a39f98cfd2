#include "common/heap_trim.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <utility>

// jemalloc's control call, there when the program is linked with it (the release runner is).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace vintrel::common {

namespace asio = boost::asio;

void give_back_free_heap() {
    if (::mallctl != nullptr) {
        // This thread's cache of freed objects first: each one it holds keeps its whole slab.
        ::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
        // All arenas (MALLCTL_ARENAS_ALL). Left to itself jemalloc gives pages back over its decay
        // time, and only while the program allocates: an engine that has gone quiet would keep them.
        ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

BurstTrim::BurstTrim(Options options) : options_(std::move(options)) {}

BurstTrim& BurstTrim::process() {
    static BurstTrim trim(Options{std::chrono::seconds(1), 256, [] {
                                      const auto t0 = std::chrono::steady_clock::now();
                                      give_back_free_heap();
                                      VLOG_DEBUG(
                                          "vintrel::common", "gave free heap memory back in {} ms",
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count());
                                  }});
    return trim;
}

void BurstTrim::opened() {
    std::lock_guard lk(mu_);
    ++live_;
    peak_ = std::max(peak_, live_);
}

bool BurstTrim::burst_over_locked() const {
    return peak_ - live_ >= options_.min_drop && live_ * 2 <= peak_;
}

void BurstTrim::closed(const asio::any_io_executor& ex) {
    {
        std::lock_guard lk(mu_);
        if (live_ > 0) --live_;
        last_close_ = std::chrono::steady_clock::now();
        if (armed_ || !burst_over_locked()) return;
        armed_ = true;
    }
    asio::co_spawn(ex, wait_for_quiet(), asio::detached);
}

std::size_t BurstTrim::passes() const {
    std::lock_guard lk(mu_);
    return passes_;
}

asio::awaitable<void> BurstTrim::wait_for_quiet() {
    // Disarmed however the wait ends, an event loop destroyed meanwhile included.
    struct Disarm {
        BurstTrim& t;
        ~Disarm() {
            std::lock_guard lk(t.mu_);
            t.armed_ = false;
        }
    } disarm{*this};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard lk(mu_);
            due = last_close_ + options_.quiet;
        }
        if (due <= std::chrono::steady_clock::now()) break;
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
    {
        std::lock_guard lk(mu_);
        // Tunnels came back meanwhile: the burst goes on.
        if (!burst_over_locked()) co_return;
        peak_ = live_;
        ++passes_;
    }
    options_.trim();
}

}  // namespace vintrel::common
