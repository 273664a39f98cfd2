/*
 * Builds the address list for one dial, laid out back to front because attempts are taken from its
 * end; a failed lookup returns before any arranging.
 */
#include "common/resolver.h"

#include "common/random.h"

#include <algorithm>

namespace vintrel::common {

DialList arrange_dial_order(const std::vector<boost::asio::ip::address>& ips, std::uint16_t port,
                            DialOrder order) {
    DialList out;
    out.reserve(ips.size());
    for (const auto& ip : ips) out.emplace_back(ip, port);
    switch (order) {
        // Looked-up addresses A, B, C become C, B, A, so A is still tried first.
        case DialOrder::Ordered: std::reverse(out.begin(), out.end()); break;
        case DialOrder::Random: std::shuffle(out.begin(), out.end(), thread_generator()); break;
        case DialOrder::PartialRandom: {
            // An empty list must leave here, since begin() + 1 and end() - 1 below would fall
            // outside it.
            if (out.empty()) break;
            // A, B, C becomes B, C, A; the shuffle then touches B and C only.
            std::rotate(out.begin(), out.begin() + 1, out.end());
            std::shuffle(out.begin(), out.end() - 1, thread_generator());
            break;
        }
    }
    return out;
}

Task<Result<DialList>> resolve_dial_list(NameResolver& dns, const std::string& host,
                                         std::uint16_t port, DialOrder order) {
    auto ips = co_await dns.direct_lookup(host);
    if (!ips) co_return fail_other("lookup " + host + " failed: " + ips.error().message);
    co_return arrange_dial_order(*ips, port, order);
}

}  // namespace vintrel::common
