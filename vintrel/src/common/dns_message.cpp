#include "common/dns_message.h"

#include "common/ip_literal.h"

#include <fmt/format.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

namespace vintrel::common {

namespace ip = boost::asio::ip;
using Addresses = std::vector<ip::address>;

namespace {

constexpr std::size_t kHeaderSize = kDnsHeaderSize;

struct PktDeleter {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfDeleter {
    void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktDeleter>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfDeleter>;

std::string ldns_error(ldns_status s) {
    const char* t = ldns_get_errorstr_by_id(s);
    return t ? t : fmt::format("ldns status {}", static_cast<int>(s));
}

Result<RdfPtr> parse_dns_name(const std::string& fqdn) {
    // ldns reads a C string: a NUL would cut the name to a different one.
    if (holds_nul(fqdn)) return fail_other("the name holds a NUL byte");
    ldns_rdf* rdf = nullptr;
    auto st = ldns_str2rdf_dname(&rdf, fqdn.c_str());
    if (st != LDNS_STATUS_OK) return fail_other(ldns_error(st));
    return RdfPtr(rdf);
}

std::string rcode_text(unsigned code) {
    switch (code) {
        case 1: return "Form Error";
        case 2: return "Server Failure";
        case 3: return "Non-Existent Domain";
        case 4: return "Not Implemented";
        case 5: return "Query Refused";
        case 6: return "Name should not exist";
        case 7: return "RR Set should not exist";
        case 8: return "RR Set does not exist";
        case 9: return "Not authorized";
        case 10: return "Name not in zone";
        default: return "Unknown response code";
    }
}

std::uint16_t message_id(ConstByteSpan m) {
    return static_cast<std::uint16_t>((m[0] << 8) | m[1]);
}

char ascii_lower(std::uint8_t c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

}  // namespace

Result<void> check_dns_name(const std::string& fqdn) {
    auto name = parse_dns_name(fqdn);
    if (!name) return fail(std::move(name.error()));
    return {};
}

Result<Bytes> new_dns_query(const std::string& fqdn, DnsRecordType type) {
    auto name = parse_dns_name(fqdn);
    if (!name) return fail_other("encode message to buffer failed: " + name.error().message);
    // A fresh generator from the system's entropy for every query id.
    std::random_device entropy;
    std::mt19937 gen(entropy());
    const auto id =
        static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen));
    PktPtr pkt(ldns_pkt_query_new(name->release(), static_cast<ldns_rr_type>(type),
                                  LDNS_RR_CLASS_IN, LDNS_RD));
    if (!pkt) return fail_other("encode message to buffer failed: out of memory");
    ldns_pkt_set_id(pkt.get(), id);
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    auto st = ldns_pkt2wire(&wire, pkt.get(), &size);
    if (st != LDNS_STATUS_OK)
        return fail_other("encode message to buffer failed: " + ldns_error(st));
    Bytes out(wire, wire + size);
    std::free(wire);
    return out;
}

bool dns_reply_answers(ConstByteSpan request, ConstByteSpan reply) {
    constexpr std::uint8_t kReplyFlag = 0x80;
    // The question: a name, then its type and class (4 bytes).
    if (request.size() < kHeaderSize + 5 || reply.size() < kHeaderSize) return false;
    if (message_id(reply) != message_id(request) || (reply[2] & kReplyFlag) == 0) return false;
    if (reply[4] == 0 && reply[5] == 0) return true;
    if (reply[4] != 0 || reply[5] != 1 || reply.size() < request.size()) return false;
    // Our question's name is never compressed, and a server copies it as it came; label lengths
    // (below 64) never fall among the letters, so a byte-wise fold compares the names.
    const std::size_t type_at = request.size() - 4;
    for (std::size_t i = kHeaderSize; i < type_at; ++i)
        if (ascii_lower(reply[i]) != ascii_lower(request[i])) return false;
    return std::equal(request.begin() + type_at, request.end(), reply.begin() + type_at);
}

// ldns bounds-checks every field and caps compression-pointer chasing; the record data lengths are
// checked again here before an address is taken from them.
Result<std::pair<Addresses, std::uint32_t>> read_dns_reply(ConstByteSpan reply) {
    ldns_pkt* raw = nullptr;
    auto st = ldns_wire2pkt(&raw, reply.data(), reply.size());
    if (st != LDNS_STATUS_OK) return fail_other("parse message failed: " + ldns_error(st));
    PktPtr pkt(raw);
    unsigned rcode = ldns_pkt_get_rcode(pkt.get());
    if (rcode != 0) return fail_other("response error " + rcode_text(rcode));
    const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
    const std::size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
    Addresses ips;
    for (std::size_t i = 0; i < count; ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        if (!rr || ldns_rr_rd_count(rr) < 1) continue;
        const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
        if (!rd) continue;
        const auto type = ldns_rr_get_type(rr);
        if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rd) == 4) {
            ip::address_v4::bytes_type b;
            std::copy_n(ldns_rdf_data(rd), 4, b.begin());
            ips.emplace_back(ip::address_v4(b));
        } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rd) == 16) {
            ip::address_v6::bytes_type b;
            std::copy_n(ldns_rdf_data(rd), 16, b.begin());
            ips.emplace_back(ip::address_v6(b));
        }
    }
    if (ips.empty()) return fail_other("no records");
    // The first record decides the lifetime, whatever its type (a leading CNAME gives its own).
    return std::pair{std::move(ips), ldns_rr_ttl(ldns_rr_list_rr(answers, 0))};
}

}  // namespace vintrel::common
