// Loopback ports for tests that must name a port before the server under test binds it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vintrel::test {

// A picked port stays the test's: it is handed out once, by a counter, from a block of
// kTestPortBlock ports outside the kernel's ephemeral range that this process holds for its life
// (the process id says which block it tries first), so no bind to port 0, no connect and no test
// process beside this one (C++ or a black-box suite: tests/blackbox/ports.py has the same blocks)
// ever gets it. A block is held by keeping its first port bound, never listening, on 127.0.0.1.
inline constexpr int kFirstTestPort = 20000;  // below it: fixed ports of peers and tests
inline constexpr int kTestPortBlock = 256;

namespace ports_detail {

inline std::vector<std::vector<std::uint16_t>> blocks() {
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low <= 0 || high < low) throw std::runtime_error("cannot read the ephemeral port range");
    std::vector<std::uint16_t> pool;
    for (int p = kFirstTestPort; p <= 65535; ++p)
        if (p < low || p > high) pool.push_back(static_cast<std::uint16_t>(p));
    std::vector<std::vector<std::uint16_t>> out;
    for (std::size_t i = 0; i + kTestPortBlock <= pool.size(); i += kTestPortBlock)
        out.emplace_back(pool.begin() + static_cast<std::ptrdiff_t>(i),
                         pool.begin() + static_cast<std::ptrdiff_t>(i + kTestPortBlock));
    return out;
}

// A socket of `type` bound to `address`:`port` (left open), or -1 with errno set.
inline int bound(int type, std::uint32_t address, std::uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Something else holds `port` for TCP or UDP on some address.
inline bool taken(std::uint16_t port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = bound(type, INADDR_ANY, port);
        if (fd < 0 && errno == EADDRINUSE) return true;
        if (fd >= 0) ::close(fd);
    }
    return false;
}

}  // namespace ports_detail

inline std::uint16_t free_port() {
    static std::mutex mutex;
    static pid_t owner = 0;
    static std::vector<std::vector<std::uint16_t>> candidates;
    static std::size_t next_block = 0;
    static std::vector<std::uint16_t> left;
    std::lock_guard lock(mutex);
    if (owner != ::getpid()) {
        // First use, or a forked child: it must not hand out its parent's next ports.
        owner = ::getpid();
        candidates = ports_detail::blocks();
        if (candidates.empty())
            throw std::runtime_error("the ephemeral range leaves no test ports");
        next_block = static_cast<std::size_t>(owner) % candidates.size();
        candidates.insert(candidates.end(), candidates.begin(),
                          candidates.begin() + static_cast<std::ptrdiff_t>(next_block));
        left.clear();
    }
    while (true) {
        while (!left.empty()) {
            auto port = left.back();
            left.pop_back();
            if (!ports_detail::taken(port)) return port;
        }
        if (next_block == candidates.size())
            throw std::runtime_error(
                "no block of test ports is free: other processes hold them all");
        const auto& block = candidates[next_block++];
        // Held for the life of the process: the descriptor is never closed.
        if (ports_detail::bound(SOCK_STREAM, INADDR_LOOPBACK, block.front()) < 0) continue;
        left.assign(block.rbegin(), block.rend() - 1);
    }
}

}  // namespace vintrel::test
