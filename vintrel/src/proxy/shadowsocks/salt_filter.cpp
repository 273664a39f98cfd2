/*
 * Remembers salts in a fixed amount of memory: a keyed digest of the salt picks bit positions, and
 * a salt counts as seen when one filter has all of them set. The hashing is done before the lock
 * is taken. Look-up and insert share one hold of it, so of two connections racing with the same
 * salt at most one is accepted.
 */
#include "proxy/shadowsocks/salt_filter.h"

#include <cstring>
#include <random>

#include "common/crypto.h"

namespace vintrel::proxy::shadowsocks {

SaltFilter::SaltFilter(std::size_t capacity, std::size_t bits) : capacity_(capacity), bits_(bits) {
    if (!common::crypto::random_bytes(key_)) {
        // Still a filter, only with positions a client could predict.
        std::random_device entropy;
        for (auto& b : key_) b = static_cast<std::uint8_t>(entropy());
    }
}

bool SaltFilter::check_and_add(ConstByteSpan salt) {
    // Double hashing: probe i is h1 + i * h2 (h2 odd, so the probes of one salt differ).
    const auto digest = common::crypto::hmac_md5(key_, salt);
    std::uint64_t h1 = 0, h2 = 0;
    std::memcpy(&h1, digest.data(), 8);
    std::memcpy(&h2, digest.data() + 8, 8);
    h2 |= 1;
    std::array<std::size_t, kProbes> bits{};
    for (unsigned i = 0; i < kProbes; ++i)
        bits[i] = static_cast<std::size_t>((h1 + i * h2) & (bits_ - 1));

    std::lock_guard lk(mutex_);
    for (const auto& f : filters_) {
        if (f.words.empty()) continue;
        bool all = true;
        for (auto b : bits) {
            if ((f.words[b / 64] & (std::uint64_t{1} << (b % 64))) == 0) {
                all = false;
                break;
            }
        }
        if (all) return true;
    }
    Filter* cur = &filters_[current_];
    // The older filter is wiped only when its turn comes, so right after the switch the full one
    // still answers for its capacity_ salts.
    if (cur->count >= capacity_) {
        current_ ^= 1;
        cur = &filters_[current_];
        cur->words.assign(bits_ / 64, 0);
        cur->count = 0;
    }
    if (cur->words.empty()) cur->words.assign(bits_ / 64, 0);
    for (auto b : bits) cur->words[b / 64] |= std::uint64_t{1} << (b % 64);
    ++cur->count;
    return false;
}

}  // namespace vintrel::proxy::shadowsocks
