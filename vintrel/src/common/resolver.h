// The address list of one outbound dial: a host's addresses with the port, arranged by
// OUTBOUND_DIAL_ORDER so that taking them from the END gives the order of the attempts.
#pragma once

#include "app/dns_client.h"
#include "common/error.h"
#include "common/proxy_stream.h"
#include "option/option.h"
#include "session.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vintrel::common {

using Resolver = std::vector<SocketAddr>;

// ordered: reversed; random: shuffled; partial-random: the first address last (so tried first),
// the rest shuffled before it.
Resolver arrange_dial_order(const std::vector<boost::asio::ip::address>& ips, std::uint16_t port,
                            option::DialOrder order);

// Resolves host with the DNS client's direct lookup (an IP literal resolves to itself).
// Fails with "lookup <host> failed: <message>".
Task<Result<Resolver>> new_resolver(const app::SharedDnsClient& dns, const std::string& host, std::uint16_t port,
                                   option::DialOrder order = option::outbound_dial_order());

}  // namespace vintrel::common
