// The salts a shadowsocks inbound has accepted, over TCP and UDP alike, so that a recorded
// connection or packet sent again is refused like one that fails to authenticate, as ss-server
// does: without it anyone who records a client's connection can have it served again (a POST
// sent twice) and can tell the server from other services by the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/proxy_stream.h"

namespace vintrel::proxy::shadowsocks {

// Two Bloom filters that take turns: salts go into the current one; once it holds
// kFilterCapacity of them, the other is cleared and becomes the current one. A salt is looked
// for in both, so at least the last kFilterCapacity salts (about a million) are always
// remembered. Each filter, full, answers a false "seen" for about 2 in 10 million salts (2^25
// bits, 22 probes), both together below one in a million. The bits (4 MiB a filter) are taken
// with the first salt. Thread-safe; the lock is held for one look-up and insert only.
class SaltFilter {
public:
    static constexpr std::size_t kFilterCapacity = std::size_t{1} << 20;
    static constexpr std::size_t kFilterBits = std::size_t{1} << 25;
    static constexpr unsigned kProbes = 22;

    // `bits` a power of two; the defaults are the inbound's sizes.
    explicit SaltFilter(std::size_t capacity = kFilterCapacity, std::size_t bits = kFilterBits);

    // True when the salt has been seen before; otherwise it is remembered from now on.
    bool check_and_add(ConstByteSpan salt);

private:
    struct Filter {
        std::vector<std::uint64_t> words;
        std::size_t count = 0;
    };

    const std::size_t capacity_, bits_;
    std::mutex mutex_;
    // Keys the probe positions, so that no client can choose salts that pile onto a few bits.
    std::array<std::uint8_t, 16> key_{};
    std::array<Filter, 2> filters_;
    std::size_t current_ = 0;
};

}  // namespace vintrel::proxy::shadowsocks
