// The server name read from the first bytes of a client's TLS connection, from every length of
// them (the dispatcher asks again as more arrive).
//   input: the client's first bytes
#include "common/sniff.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstByteSpan hello(data, size);
    // The sniffer reads at most two pieces of 2048 bytes.
    const std::size_t lengths[] = {size / 2, std::min<std::size_t>(size, 2048),
                                   std::min<std::size_t>(size, 4096)};
    for (const auto n : lengths) {
        const auto found = common::parse_client_hello(hello.first(n));
        if (found.kind != common::ClientHelloParse::Kind::Name && !found.name.empty())
            fuzz::crash("a name without Kind::Name");
    }
    return 0;
}
