// A DNS server's reply: whether it answers our query, and the addresses and TTL in it.
//   input: the reply datagram (its id is replaced by the query's: the question is example.test A)
#include "common/dns_message.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstByteSpan reply(data, size);
    static const Bytes query = [] {
        auto q = common::new_dns_query("example.test.", common::DnsRecordType::A);
        if (!q) fuzz::crash("cannot build the query");
        return *q;
    }();
    // The query's id is random: the reply takes it over, so that the rest of it is compared.
    Bytes same_id(reply.begin(), reply.end());
    if (same_id.size() >= 2) std::copy_n(query.begin(), 2, same_id.begin());
    (void)common::dns_reply_answers(query, same_id);
    (void)common::read_dns_reply(reply);
    return 0;
}
