// Random draws that must not be guessable from earlier ones: each generator is seeded afresh with
// 32 bytes of the operating system's entropy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace vintrel::common {

// A new generator seeded with 32 bytes from the operating system.
std::mt19937_64 os_seeded_generator();

// One value uniform over [lo, hi], both ends included, without modulo bias.
std::uint64_t uniform_between(std::mt19937_64& gen, std::uint64_t lo, std::uint64_t hi);

// One index uniform over [0, n) from a freshly seeded generator; 0 when n is 0.
std::size_t fresh_uniform_index(std::size_t n);

}  // namespace vintrel::common
