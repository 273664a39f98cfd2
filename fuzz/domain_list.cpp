// A domain-list file ("site:" rules): length-delimited site groups, read up to the group asked for.
//   input: the file (the rule asks for the group "fuzz"; codes are compared in upper case)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/external_rule.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader prints what it loaded; the fuzzer needs no such lines.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    // The rule reads a file by its path: one in memory, named through /proc.
    const int fd = ::memfd_create("site.dat", MFD_CLOEXEC);
    if (fd < 0) fuzz::crash("memfd_create failed");
    for (std::size_t at = 0; at < size;) {
        const auto n = ::write(fd, data + at, size - at);
        if (n <= 0) fuzz::crash("cannot write the file");
        at += static_cast<std::size_t>(n);
    }
    config::InternalRule rule;
    (void)config::add_external_rule(rule, "site:/proc/self/fd/" + std::to_string(fd) + ":fuzz");
    ::close(fd);
    return 0;
}
