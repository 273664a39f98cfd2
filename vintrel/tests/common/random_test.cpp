#include "common/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace vintrel::common {
namespace {

TEST(ThreadGenerator, OnePerThreadEachWithASeedOfItsOwn) {
    std::mt19937_64* mine = &thread_generator();
    EXPECT_EQ(mine, &thread_generator());
    // Threads that share a seed would make the same choices in step (a chance of 2^-64 per pair
    // of first draws to be equal by luck).
    constexpr int kThreads = 4;
    std::vector<std::uint64_t> first(kThreads);
    std::vector<std::mt19937_64*> gens(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            gens[i] = &thread_generator();
            first[i] = thread_generator()();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()).size(), std::size_t{kThreads});
    for (auto* g : gens) EXPECT_NE(g, mine);
}

TEST(FreshUniformIndex, StaysBelowTheCountAndReachesEveryIndex) {
    EXPECT_EQ(fresh_uniform_index(0), 0u);
    EXPECT_EQ(fresh_uniform_index(1), 0u);
    for (std::size_t n : {2u, 3u, 7u}) {
        std::set<std::size_t> seen;
        for (int i = 0; i < 2000; ++i) {
            const std::size_t k = fresh_uniform_index(n);
            ASSERT_LT(k, n);
            seen.insert(k);
        }
        EXPECT_EQ(seen.size(), n) << n;
    }
}

}  // namespace
}  // namespace vintrel::common
