#include "support/ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

namespace vintrel::test {
namespace {

// The ports a test picks are its own: outside the kernel's ephemeral range, each handed out once,
// and never given to a socket bound to port 0.
TEST(PickedPorts, AreDistinctAndNeverHandedToAPortZeroBind) {
    std::set<std::uint16_t> picked;
    for (int i = 0; i < 300; ++i) picked.insert(free_port());
    EXPECT_EQ(picked.size(), 300u);
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    for (auto p : picked) EXPECT_TRUE(p < low || p > high) << p;

    std::vector<int> fds;
    std::set<std::uint16_t> given;
    for (int i = 0; i < 2000; ++i) {
        int fd = ::socket(AF_INET, i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        given.insert(ntohs(sa.sin_port));
    }
    for (int fd : fds) ::close(fd);
    for (auto p : given) EXPECT_FALSE(picked.contains(p)) << p;
}

}  // namespace
}  // namespace vintrel::test
