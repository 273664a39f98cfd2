// How the protocols resolve names: the resolver interface, which the engine's DNS client
// implements, and the address list of one outbound dial: a host's addresses with the port,
// arranged by OUTBOUND_DIAL_ORDER so that taking them from the END gives the order of the attempts.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "common/socket_addr.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vintrel::common {

// The protocols resolve on sockets of their own only: a look-up routed through the dispatcher,
// made on the way to an outbound's server or target, could be routed to that same outbound and
// need the same look-up again, without end. The routed look-up belongs to the router alone.
class NameResolver {
public:
    virtual ~NameResolver() = default;
    // On sockets of its own, for look-ups that must not depend on routing.
    virtual Task<Result<std::vector<boost::asio::ip::address>>> direct_lookup(
        const std::string& host) = 0;
    // Moves an address a connection has just succeeded with to the front of the host's entry.
    virtual Task<void> promote(const std::string& host, const boost::asio::ip::address& ip) = 0;
};

using SharedNameResolver = std::shared_ptr<NameResolver>;

enum class DialOrder : std::uint8_t { Ordered, Random, PartialRandom };

using DialList = std::vector<SocketAddr>;

// ordered: reversed; random: shuffled; partial-random: the first address last (so tried first),
// the rest shuffled before it.
DialList arrange_dial_order(const std::vector<boost::asio::ip::address>& ips, std::uint16_t port,
                            DialOrder order);

// Resolves host with the resolver's direct lookup (an IP literal resolves to itself).
// Fails with "lookup <host> failed: <message>".
Task<Result<DialList>> resolve_dial_list(NameResolver& dns, const std::string& host,
                                         std::uint16_t port, DialOrder order);

}  // namespace vintrel::common
