/*
 * Exercises address parsing, formatting and serialising, and then the UTF-8 helpers whose error
 * text also appears in the parser's messages. Addresses enter by three routes: a host string with
 * a port, a complete byte buffer, and an asynchronous stream that may deliver the bytes in pieces.
 * Most tests turn the outcome, success or failure, into one string and compare it with the
 * expected text, so one table can hold both good and bad input. The kind of an address, IP or
 * domain, is checked separately where the formatted text would look the same for both.
 */
#include "session.h"

#include "app/fakes.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vintrel {
namespace {

using testing::bytes_of;
using testing::run_task;
using testing::ScriptedStream;

// Takes ints so that a list can mix character literals, byte values and computed lengths without
// narrowing errors. Each value is cut to its low eight bits, so entries must lie in 0 to 255.
Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

// The text decides between IPv4 and IPv6. This overload of make_address throws on malformed text,
// so pass only valid literals, without brackets.
SocksAddr ip_addr(const char* ip, std::uint16_t port) {
    return SocksAddr(SocketAddr(boost::asio::ip::make_address(ip), port));
}

TEST(SocksAddrFromHostPort, IpLiteralsDomainsAndLength) {
    auto v4 = socks_addr_from_host_port("192.0.2.1", 80);
    ASSERT_TRUE(v4 && v4->is_ip());
    EXPECT_EQ(format_socks_addr(*v4), "192.0.2.1:80");

    auto v6 = socks_addr_from_host_port("2001:db8::1", 443);
    ASSERT_TRUE(v6 && v6->is_ip());
    EXPECT_EQ(format_socks_addr(*v6), "[2001:db8::1]:443");
    EXPECT_EQ(socks_addr_host(*v6), "2001:db8::1");

    // Brackets, zones and partial dotted forms are names, not addresses.
    for (const char* name :
         {"[2001:db8::1]", "fe80::1%1", "1.2.3", "01.2.3.4x", "", "example.com"}) {
        auto d = socks_addr_from_host_port(name, 443);
        ASSERT_TRUE(d) << name;
        EXPECT_TRUE(d->is_domain()) << name;
        // The host must come back exactly as given: brackets and zone suffix are not stripped, and
        // the empty string is accepted as an empty domain.
        EXPECT_EQ(d->domain().host, name);
    }

    // The wire format stores the name length in one byte, so 255 is the longest name that fits and
    // 256 is the first to be refused.
    EXPECT_TRUE(socks_addr_from_host_port(std::string(255, 'a'), 1).has_value());
    auto long_name = socks_addr_from_host_port(std::string(256, 'a'), 1);
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().message, "domain too long");
    EXPECT_EQ(long_name.error().kind, ErrorKind::Other);
}

// A name with a control byte is refused by every constructor: resolvers stop at a NUL while the
// rules see the whole name, and a line break forges log lines. Only the IP test of a name that
// starts like a literal could have been fooled by the NUL.
TEST(SocksAddr, NamesWithControlBytesAreInvalidDomains) {
    using namespace std::string_literals;
    boost::asio::io_context io;
    // The s suffix matters here: it builds each string with its full length, whereas a plain
    // literal converted to a string would end at the first NUL and lose the part under test.
    for (const auto& name : {"blocked.test\0.ok"s, "1.2.3.4\0.ok"s, "::1\0"s, "a\nb"s, "a\rb"s,
                             "\x01"s, "tab\tname"s, "del\x7f"s, "\x1f"s}) {
        const auto shown = ::testing::PrintToString(name);
        auto a = socks_addr_from_host_port(name, 443);
        // The streamed text is evaluated only when the assertion fails, which is exactly when a
        // holds a value, so dereferencing it here is valid.
        ASSERT_FALSE(a) << shown << " gave " << format_socks_addr(*a);
        EXPECT_EQ(a.error().message, "invalid domain") << shown;

        // Builds the same name in wire form: type 3, one length byte, the name, then port 443 as
        // 0x01 0xBB, high byte first.
        Bytes wire = hex({0x03, static_cast<int>(name.size())});
        wire.insert(wire.end(), name.begin(), name.end());
        wire.push_back(0x01);
        wire.push_back(0xBB);
        auto b = socks_addr_from_bytes(wire);
        ASSERT_FALSE(b) << shown;
        // The buffer parser appends the position of the bad byte to its message, while the stream
        // reader below reports just the short text.
        EXPECT_TRUE(b.error().message.starts_with("invalid domain: control byte from index "))
            << b.error().message;

        ScriptedStream s({wire});
        auto r = run_task(io, read_socks_addr(s));
        ASSERT_FALSE(r) << shown;
        EXPECT_EQ(r.error().message, "invalid domain") << shown;
    }
    // Bytes from 0x20 up, UTF-8 beyond ASCII included, stay valid.
    for (const auto& name : {"a b"s, "~"s,
                             "b\xC3\xBC"
                             "cher.test"s})
        EXPECT_TRUE(socks_addr_from_host_port(name, 1)) << name;
    // The index counts from the start of the name, not of the buffer: the NUL is at offset 4 of
    // the input but at index 2 of the name.
    auto nul_at = socks_addr_from_bytes(hex({0x03, 0x03, 'a', 'b', 0x00, 0x00, 0x50}));
    ASSERT_FALSE(nul_at);
    EXPECT_EQ(nul_at.error().message, "invalid domain: control byte from index 2");
}

// One row of the buffer table. A failure is written as text too, so a single string comparison
// covers both outcomes.
struct BytesCase {
    const char* name;
    Bytes in;
    std::string want;  // formatted address, or "error: <text>"
};

TEST(SocksAddrFromBytes, Table) {
    // The first byte selects the layout: 1 is IPv4 (7 bytes in total), 3 is a length-prefixed
    // domain (4 bytes plus the name), 4 is IPv6 (19 bytes). The short rows sit just under these
    // sizes: "hello" needs 9 bytes and gets 8, and the IPv6 row has 18 bytes, the first of which
    // doubles as the type. Bytes after a complete address are ignored.
    const std::vector<BytesCase> cases = {
        {"ipv4", hex({0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x50}), "192.0.2.1:80"},
        {"empty domain", hex({0x03, 0x00, 0x01, 0xBB}), ":443"},
        {"domain one short", hex({0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x01}),
         "error: insufficient bytes"},
        {"domain", hex({0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x01, 0xBB}), "hello:443"},
        {"trailing byte ignored", hex({0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x01, 0xBB, 0xFF}),
         "hello:443"},
        {"lone type", hex({0x03}), "error: insufficient bytes"},
        {"empty", {}, "error: insufficient bytes"},
        {"short ipv4", hex({0x01, 1, 2, 3, 4, 0}), "error: insufficient bytes"},
        {"short ipv6", Bytes(18, 0x04), "error: insufficient bytes"},
        {"bad type", hex({0x05, 1, 2, 3, 4, 5, 6}), "error: invalid address type"},
        {"bad utf-8", hex({0x03, 0x01, 0xFF, 0x00, 0x50}),
         "error: invalid domain: invalid utf-8 sequence of 1 bytes from index 0"},
        {"cut utf-8", hex({0x03, 0x02, 'a', 0xE2, 0x00, 0x50}),
         "error: invalid domain: incomplete utf-8 byte sequence from index 1"},
    };
    for (const auto& c : cases) {
        auto r = socks_addr_from_bytes(c.in);
        std::string got = r ? format_socks_addr(*r) : "error: " + r.error().message;
        EXPECT_EQ(got, c.want) << c.name;
    }
    Bytes v6 = hex({0x04});
    auto loop = boost::asio::ip::make_address_v6("::1").to_bytes();
    v6.insert(v6.end(), loop.begin(), loop.end());
    v6.push_back(0x00);
    v6.push_back(0x35);
    auto r = socks_addr_from_bytes(v6);
    ASSERT_TRUE(r);
    EXPECT_EQ(format_socks_addr(*r), "[::1]:53");
}

// Parsing and moving keep the kind that was on the wire, but copying a domain whose text is an IP
// literal yields an IP address. Code that must preserve the domain kind therefore has to move the
// value, and clone_session goes through the copying behaviour as well.
TEST(SocksAddr, DomainThatSpellsAnIpBecomesIpWhenCopied) {
    auto r =
        socks_addr_from_bytes(hex({0x03, 0x07, '1', '.', '2', '.', '3', '.', '4', 0x00, 0x50}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_domain());
    SocksAddr copy = *r;
    EXPECT_TRUE(copy.is_ip());
    EXPECT_EQ(format_socks_addr(copy), "1.2.3.4:80");

    Session s = new_default_session();
    s.destination = std::move(*r);
    EXPECT_TRUE(s.destination.is_domain());
    Session c = clone_session(s);
    EXPECT_TRUE(c.destination.is_ip());
}

// The two forms differ in more than the place of the port: the type codes change too. PortLast
// uses 1, 3 and 4 for IPv4, domain and IPv6, while PortFirst uses 1, 2 and 3.
TEST(SocksAddr, WireFormsAndSize) {
    struct Case {
        SocksAddr addr;
        Bytes last, first;
    };
    // Filling the vector from a braced list copies each address, so a domain row whose name spells
    // an IP would turn into an IP row here.
    const std::vector<Case> cases = {
        {SocksAddr::domain_unchecked("hello", 443),
         hex({0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x01, 0xBB}),
         hex({0x01, 0xBB, 0x02, 0x05, 'h', 'e', 'l', 'l', 'o'})},
        {ip_addr("192.0.2.1", 80), hex({0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x50}),
         hex({0x00, 0x50, 0x01, 0xC0, 0x00, 0x02, 0x01})},
        {SocksAddr::domain_unchecked("", 80), hex({0x03, 0x00, 0x00, 0x50}),
         hex({0x00, 0x50, 0x02, 0x00})},
    };
    for (const auto& c : cases) {
        Bytes last, first;
        write_socks_addr(c.addr, last, SocksAddrWireForm::PortLast);
        write_socks_addr(c.addr, first, SocksAddrWireForm::PortFirst);
        EXPECT_EQ(last, c.last) << format_socks_addr(c.addr);
        EXPECT_EQ(first, c.first) << format_socks_addr(c.addr);
        // The size covers type, address and port, plus the length byte for a domain: "hello" gives
        // 1 + 1 + 5 + 2 = 9 and the empty name gives 4.
        EXPECT_EQ(last.size(), socks_addr_size(c.addr));
        // What is written reads back as the same address.
        auto back = socks_addr_from_bytes(last);
        ASSERT_TRUE(back);
        EXPECT_EQ(format_socks_addr(*back), format_socks_addr(c.addr));
    }
    Bytes v6;
    auto a = ip_addr("2001:db8::1", 443);
    write_socks_addr(a, v6, SocksAddrWireForm::PortFirst);
    ASSERT_EQ(v6.size(), 19u);
    // Index 2 is the type byte, since the two port bytes come first in this form.
    EXPECT_EQ(v6[2], 0x03);
    EXPECT_EQ(socks_addr_size(a), 19u);
    // Appends, never overwrites.
    Bytes twice;
    write_socks_addr(a, twice, SocksAddrWireForm::PortLast);
    write_socks_addr(a, twice, SocksAddrWireForm::PortLast);
    EXPECT_EQ(twice.size(), 38u);
}

// One row of the stream table. Each chunk is a separate piece of input, and the unread count shows
// where the reader stopped.
struct ReadCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::string want;    // formatted address or "error: <kind>/<text>"
    std::size_t unread;  // bytes left in the stream afterwards
};

TEST(ReadSocksAddr, Table) {
    boost::asio::io_context io;
    auto v6 = hex({0x04});
    auto loop = boost::asio::ip::make_address_v6("::1").to_bytes();
    v6.insert(v6.end(), loop.begin(), loop.end());
    v6.push_back(0x00);
    v6.push_back(0x35);
    std::vector<Bytes> one_by_one;
    // Splits the input into one-byte chunks, so the reader has to gather the address over many
    // partial reads and still leave the final 0x99 alone.
    for (auto b : hex({0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50, 0x99})) one_by_one.push_back({b});
    // The unread counts pin down how far the reader goes before giving up. A bad type stops it
    // after one byte, so 6 of 7 remain; a bad name stops it after type, length and two name bytes,
    // leaving the port. Input that ends inside a domain name says "early eof", while an end at the
    // type, in an IPv4 address or in the port says "unexpected end of file"; both have the same
    // error kind.
    const std::vector<ReadCase> cases = {
        {"ipv4 keeps the next byte",
         {hex({0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50, 0x99})},
         "127.0.0.1:80",
         1},
        {"ipv4 byte by byte", one_by_one, "127.0.0.1:80", 1},
        {"domain",
         {hex({0x03, 0x0B}), bytes_of("example.com"), hex({0x01, 0xBB, 0x99})},
         "example.com:443",
         1},
        {"domain spelled as ip stays a domain",
         {hex({0x03, 0x09}), bytes_of("127.0.0.1"), hex({0x00, 0x50})},
         "domain 127.0.0.1:80",
         0},
        {"empty domain", {hex({0x03, 0x00, 0x00, 0x50})}, ":80", 0},
        {"ipv6", {v6}, "[::1]:53", 0},
        {"type 2", {hex({0x02, 1, 2, 3, 4, 5, 6})}, "error: other/invalid address type", 6},
        {"type 5", {hex({0x05, 1, 2})}, "error: other/invalid address type", 2},
        {"bad utf-8, port not read",
         {hex({0x03, 0x02, 0xFF, 0xFE, 0x00, 0x50})},
         "error: other/invalid domain",
         2},
        {"ends in ipv4", {hex({0x01, 0x7F, 0x00})}, "error: eof/unexpected end of file", 0},
        {"ends in port",
         {hex({0x01, 0x7F, 0x00, 0x00, 0x01, 0x00})},
         "error: eof/unexpected end of file",
         0},
        {"ends before type", {}, "error: eof/unexpected end of file", 0},
        {"ends in name", {hex({0x03, 0x0B}), bytes_of("examp")}, "error: eof/early eof", 0},
        {"ends in hello", {hex({0x03, 0x05, 0x68, 0x65})}, "error: eof/early eof", 0},
    };
    for (const auto& c : cases) {
        ScriptedStream s(c.chunks);
        auto r = run_task(io, read_socks_addr(s));
        std::string got;
        if (r) {
            // The prefix appears only if the row asks for it and the result really is a domain, so
            // that row fails if the reader turns the name into an IP.
            got = (r->is_domain() && c.want.starts_with("domain ") ? "domain " : "") +
                  format_socks_addr(*r);
        } else {
            got = std::string("error: ") +
                  (r.error().kind == ErrorKind::UnexpectedEof ? "eof" : "other") + "/" +
                  r.error().message;
        }
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(s.unread(), c.unread) << c.name;
    }
}

TEST(ReadSocksAddr, ReadErrorPassesThroughAndNoReadAsksBeyondTheAddress) {
    boost::asio::io_context io;
    ScriptedStream s({hex({0x01, 0x7F})});
    s.read_error = IoError(ErrorKind::ConnectionReset, "reset");
    auto r = run_task(io, read_socks_addr(s));
    ASSERT_FALSE(r);
    // The stream's own error kind must survive, not be reported as an end of file, although the
    // address is cut short in both situations.
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionReset);

    ScriptedStream d({hex({0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x01, 0xBB, 0x99, 0x98})});
    ASSERT_TRUE(run_task(io, read_socks_addr(d)));
    std::size_t asked = 0;
    for (auto n : d.read_sizes) asked += n;
    // Adds up the requested sizes, not the bytes received: 1 type + 1 length + 5 name + 2 port =
    // 9, although 11 are available. Asking for more could swallow data that belongs to whatever
    // follows the address.
    EXPECT_EQ(asked, 9u);
}

TEST(Utf8, ValidateAndLossy) {
    struct Case {
        Bytes in;
        std::string desc;  // empty for valid
        std::string lossy;
    };
    // Each rejected sequence becomes one U+FFFD (EF BF BD), and its length decides how many
    // appear. E0 80 fails at the second byte, so only E0 is dropped and the two stray 80 bytes
    // fail on their own, giving three marks; E2 82 is a valid start of two bytes and gives one. A
    // literal is split before "b" because a hex escape would otherwise absorb that letter as
    // another digit.
    const std::vector<Case> cases = {
        {bytes_of("plain"), "", "plain"},
        {hex({0xC3, 0xA9}), "", "\xC3\xA9"},
        {hex({'a', 0xFF, 'b'}), "invalid utf-8 sequence of 1 bytes from index 1",
         "a\xEF\xBF\xBD"
         "b"},
        {hex({0xE0, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {hex({0xED, 0xA0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {hex({0xE2, 0x82, 'x'}), "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBDx"},
        {hex({'o', 'k', 0xF0, 0x9F, 0x98}), "incomplete utf-8 byte sequence from index 2",
         "ok\xEF\xBF\xBD"},
        {hex({0xF4, 0x90, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // A result that tests true is the error here, the reverse of the address parsers, where
        // true means success.
        auto e = common::utf8_validate(c.in);
        EXPECT_EQ(e ? e->describe() : "", c.desc);
        EXPECT_EQ(common::utf8_lossy(c.in), c.lossy);
    }
}

}  // namespace
}  // namespace vintrel
