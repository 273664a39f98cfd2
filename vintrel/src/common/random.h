// Random draws for choices that guard no secret (which actor, a stream id, when to probe): they
// differ between processes and threads, and are fair, but one who sees enough of them could guess
// the next. Keys, nonces and padding that must be unpredictable come from crypto::random_bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace vintrel::common {

// A new generator seeded with 32 bytes from the operating system.
std::mt19937_64 os_seeded_generator();

// This thread's generator, seeded like os_seeded_generator when the thread first asks. Opening
// the system's entropy source for every draw cost more than the draw's whole use.
std::mt19937_64& thread_generator();

// One value uniform over [lo, hi], both ends included, without modulo bias.
std::uint64_t uniform_between(std::mt19937_64& gen, std::uint64_t lo, std::uint64_t hi);

// One index uniform over [0, n) from this thread's generator; 0 when n is 0.
std::size_t fresh_uniform_index(std::size_t n);

}  // namespace vintrel::common
