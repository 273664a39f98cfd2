/*
 * Keeps the entries in a list ordered by use, with an index from key to list position, both
 * changed together under one mutex. Lookup and insert first drop what has expired, then bring the
 * entry they touch to the front, which leaves the eviction candidate at the back. Splicing keeps
 * list iterators valid, so a move needs no change to the index.
 */
#include "proxy/failover/cache.h"

namespace vintrel::proxy::failover {

FallbackCache::FallbackCache(std::size_t capacity, std::chrono::minutes lifetime)
    : capacity_(capacity) {
    using Minutes = std::chrono::duration<long double, std::ratio<60>>;
    // The comparison is made in long double minutes because a direct conversion could overflow:
    // 4294967295 minutes is about 2.6e20 ns, while a signed 64-bit count ends near 9.2e18.
    const auto longest = std::chrono::duration_cast<Minutes>(Clock::duration::max());
    lifetime_ = Minutes(lifetime) >= longest
                    ? Clock::duration::max()
                    : std::chrono::duration_cast<Clock::duration>(lifetime);
}

FallbackCache::Clock::time_point FallbackCache::expiry(Clock::time_point now) const {
    // Saturates where now + lifetime_ would overflow. A now at or before the epoch skips the test,
    // since there max() - now could itself overflow while the sum cannot.
    if (now.time_since_epoch() > Clock::duration::zero() &&
        lifetime_ > Clock::time_point::max() - now)
        return Clock::time_point::max();
    return now + lifetime_;
}

void FallbackCache::drop_expired(Clock::time_point now) {
    for (auto it = order_.begin(); it != order_.end();) {
        if (it->expires <= now) {
            // The index goes first because the key is read from the node that the next line
            // destroys.
            index_.erase(it->key);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<std::size_t> FallbackCache::lookup(const std::string& key, Clock::time_point now) {
    std::lock_guard lk(mutex_);
    drop_expired(now);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    it->second->expires = expiry(now);
    order_.splice(order_.begin(), order_, it->second);
    return it->second->actor;
}

void FallbackCache::insert(const std::string& key, std::size_t actor, Clock::time_point now) {
    std::lock_guard lk(mutex_);
    drop_expired(now);
    // Without this exit a zero capacity would reach order_.back() on an empty list.
    if (capacity_ == 0) return;
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->actor = actor;
        it->second->expires = expiry(now);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (order_.size() >= capacity_) {
        index_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(Entry{key, actor, expiry(now)});
    index_.emplace(key, order_.begin());
}

}  // namespace vintrel::proxy::failover
