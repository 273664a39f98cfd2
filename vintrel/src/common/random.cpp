/*
 * Index draws take a per-thread generator, seeded on first use and then advanced by each draw,
 * through a closed-range distribution, so threads need no lock.
 */
#include "common/random.h"

#include <array>

namespace vintrel::common {

std::mt19937_64 os_seeded_generator() {
    std::random_device entropy;
    std::array<std::uint32_t, 8> words{};  // 32 bytes
    for (auto& w : words) w = entropy();
    // Mixes all eight words into the generator's much larger state; a single 32-bit seed would
    // allow only 2^32 starting states.
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
}

std::mt19937_64& thread_generator() {
    thread_local std::mt19937_64 gen = os_seeded_generator();
    return gen;
}

// lo must not exceed hi, or the behaviour is undefined.
std::uint64_t uniform_between(std::mt19937_64& gen, std::uint64_t lo, std::uint64_t hi) {
    // The library's distribution rejects the uneven tail instead of folding it back.
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(gen);
}

std::size_t fresh_uniform_index(std::size_t n) {
    // Without this, n - 1 would wrap to the largest value; for n = 3 the draw covers 0 to 2.
    if (n == 0) return 0;
    return static_cast<std::size_t>(uniform_between(thread_generator(), 0, n - 1));
}

}  // namespace vintrel::common
