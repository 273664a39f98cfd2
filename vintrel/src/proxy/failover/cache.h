// The failover's fallback cache: per destination, the actor that last succeeded after the first
// choice had failed. Least recently used entries go first when it is full; an entry lives a fixed
// time from when it was last inserted or found.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vintrel::proxy::failover {

class FallbackCache {
public:
    using Clock = std::chrono::steady_clock;

    // `lifetime` in minutes as configured; one too long for the clock to count lives as long as
    // the clock can (cache-timeout = -1 reads as 4294967295 minutes: for ever, not never).
    FallbackCache(std::size_t capacity, std::chrono::minutes lifetime);

    // The actor cached for `key`; a hit is renewed and becomes the most recently used.
    std::optional<std::size_t> lookup(const std::string& key, Clock::time_point now = Clock::now());
    // Replaces any entry for `key`, evicting the least recently used one when full.
    void insert(const std::string& key, std::size_t actor, Clock::time_point now = Clock::now());

private:
    struct Entry {
        std::string key;
        std::size_t actor;
        Clock::time_point expires;
    };
    void drop_expired(Clock::time_point now);
    Clock::time_point expiry(Clock::time_point now) const;

    // The lock is held for one look-up or insert, never across a dial.
    std::mutex mutex_;
    std::size_t capacity_;
    Clock::duration lifetime_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace vintrel::proxy::failover
