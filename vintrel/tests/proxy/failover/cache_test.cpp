/*
 * Checks when FallbackCache entries expire, handing insert and lookup explicit times so that
 * centuries pass without waiting.
 */
#include "proxy/failover/cache.h"

#include <gtest/gtest.h>

namespace vintrel::proxy::failover {
namespace {

using namespace std::chrono_literals;
using Clock = FallbackCache::Clock;

// Lifetimes in minutes as configured, each entry looked up at a time after its insertion.
TEST(FallbackCache, LifetimeInMinutesSaturatesInsteadOfWrapping) {
    // The end is exclusive: with one minute, 59 s hits and 60 s misses. A signed 64-bit count of
    // nanoseconds holds 153722867 whole minutes, about 292 years, so one minute more has to stop
    // at that limit; wrapped, it would turn negative and the entry would be gone at once.
    struct Case {
        const char* what;
        std::chrono::minutes lifetime;
        Clock::duration later;
        bool hit;
    } cases[] = {
        {"no lifetime", 0min, 0s, false},
        {"within a minute", 1min, 59s, true},
        {"a minute later", 1min, 60s, false},
        {"cache-timeout -1 read as 4294967295", std::chrono::minutes(4294967295u),
         std::chrono::years(100), true},
        {"the largest minutes", std::chrono::minutes::max(), std::chrono::years(200), true},
        {"just past what nanoseconds hold", std::chrono::minutes(153722868),
         std::chrono::years(250), true},
    };
    const auto t0 = Clock::now();
    for (const auto& c : cases) {
        FallbackCache cache(4, c.lifetime);
        cache.insert("example.test:443", 1, t0);
        EXPECT_EQ(cache.lookup("example.test:443", t0 + c.later).has_value(), c.hit) << c.what;
    }
    // A hit renews the entry for the whole lifetime again.
    FallbackCache cache(4, std::chrono::minutes(4294967295u));
    cache.insert("a", 2, t0);
    EXPECT_EQ(cache.lookup("a", t0 + std::chrono::years(100)).value_or(0), 2u);
    // The renewal at 100 years adds the lifetime to a later time, and that sum must not wrap
    // either.
    EXPECT_EQ(cache.lookup("a", t0 + std::chrono::years(200)).value_or(0), 2u);
}

}  // namespace
}  // namespace vintrel::proxy::failover
