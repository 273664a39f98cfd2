#include "proxy/failover/cache.h"

namespace vintrel::proxy::failover {

void FallbackCache::drop_expired(Clock::time_point now) {
    for (auto it = order_.begin(); it != order_.end();) {
        if (it->expires <= now) {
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
    it->second->expires = now + lifetime_;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->actor;
}

void FallbackCache::insert(const std::string& key, std::size_t actor, Clock::time_point now) {
    std::lock_guard lk(mutex_);
    drop_expired(now);
    if (capacity_ == 0) return;
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->actor = actor;
        it->second->expires = now + lifetime_;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (order_.size() >= capacity_) {
        index_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(Entry{key, actor, now + lifetime_});
    index_.emplace(key, order_.begin());
}

}  // namespace vintrel::proxy::failover
