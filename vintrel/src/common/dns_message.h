// The DNS messages the engine exchanges: A and AAAA queries for one name, and the replies to them.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vintrel::common {

inline constexpr std::size_t kDnsHeaderSize = 12;

// Whether `fqdn` (with its final dot) is a name a query can carry; the failure gives the reason.
Result<void> check_dns_name(const std::string& fqdn);

enum class DnsRecordType : std::uint16_t { A = 1, AAAA = 28 };

// One encoded query for a fully qualified name: one question, recursion desired, a random id.
Result<Bytes> new_dns_query(const std::string& fqdn, DnsRecordType type);

// Whether `reply` answers `request` (a query of ours: a header and one question): the reply flag
// set, the same id, and either no question at all (servers refuse or fail a query that way, with
// REFUSED, FORMERR or SERVFAIL) or one question with the same name (letters compared without
// case), type and class. Anything else is not an answer to this query, however well-formed.
bool dns_reply_answers(ConstByteSpan request, ConstByteSpan reply);

// The A and AAAA addresses of a reply's answer section, in order, with the first record's TTL; or
// "parse message failed: ...", "response error ...", "no records". The bytes are untrusted.
Result<std::pair<std::vector<boost::asio::ip::address>, std::uint32_t>> read_dns_reply(
    ConstByteSpan reply);

}  // namespace vintrel::common
