/*
 * Checks how engine options are read from environment variables and how address and interface
 * texts are parsed. Most tests are tables of raw text and expected result, with a guard setting
 * the variable for one read. Unusable numbers, flags and dial orders fall back quietly to a
 * default, while a number outside its range is clamped and logged. An option with its own accessor
 * is fixed at its first read, so those tests depend on what ran earlier in the process.
 */
#include "option/option.h"

#include "app/fakes.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vintrel::option {
namespace {

// Holds a variable for one scope and leaves it unset afterwards, whatever it held before. The name
// is kept as a pointer, so it must outlive the guard.
struct EnvGuard {
    const char* name;
    // A null value means the variable is absent during the scope, which differs from an empty one.
    EnvGuard(const char* n, const char* v) : name(n) {
        if (v)
            ::setenv(n, v, 1);
        else
            ::unsetenv(n);
    }
    ~EnvGuard() { ::unsetenv(name); }
};

// The whole text must be decimal digits after at most one plus sign. Anything else gives the
// default 2, including 2^64, which neither wraps nor saturates.
TEST(EngineOptions, NumberRule) {
    struct Case {
        const char* value;
        std::uint64_t want;
    } cases[] = {
        {nullptr, 2},
        {"4", 4},
        {"+4", 4},
        {" 4", 2},
        {"4 ", 2},
        {"4abc", 2},
        {"-4", 2},
        {"", 2},
        {"+", 2},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 2},
        {"4\xff", 2},
    };
    for (const auto& c : cases) {
        EnvGuard g("VINTREL_TEST_USIZE", c.value);
        EXPECT_EQ(env_usize("VINTREL_TEST_USIZE", 2), c.want) << (c.value ? c.value : "(unset)");
    }
}

// Sizes in KiB and seconds are clamped when read: 2^54 KiB times 1024 wraps to a 0-byte buffer,
// and 2^64 - 1 seconds overflow the clock once added to it.
TEST(EngineOptions, ClampedAtReadTimeWithAWarning) {
    struct Case {
        const char* value;
        std::uint64_t lo, hi, want;
        bool warned;
    } cases[] = {
        {"18014398509481984", 1, kMaxLinkBufferKib, kMaxLinkBufferKib, true},
        {"65536", 1, kMaxLinkBufferKib, 65536, false},
        {"18446744073709551615", 0, kMaxSeconds, kMaxSeconds, true},
        {"3153600000", 0, kMaxSeconds, kMaxSeconds, false},
        {"0", 1, kMaxSeconds, 1, true},
        {"0", 0, kMaxSeconds, 0, false},
        {"junk", 1, 64, 2, false},  // the default, which is in range
        {nullptr, 1, 64, 2, false},
    };
    for (const auto& c : cases) {
        // Captured anew for each case and before the read, so the line count belongs to that read
        // alone.
        testing::LogCapture log;
        EnvGuard g("VINTREL_TEST_CLAMP", c.value);
        const std::string shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(env_usize_clamped("VINTREL_TEST_CLAMP", 2, c.lo, c.hi), c.want) << shown;
        auto lines = log.messages("vintrel::option");
        if (c.warned) {
            ASSERT_EQ(lines.size(), 1u) << shown;
            EXPECT_EQ(lines[0], fmt::format("VINTREL_TEST_CLAMP = {} is out of range, using {}",
                                            c.value, c.want));
        } else {
            EXPECT_TRUE(lines.empty()) << shown;
        }
    }
    // Neither bound wraps where it is used.
    EXPECT_GT(kMaxLinkBufferKib * 1024, kMaxLinkBufferKib);
    // With a nanosecond clock, 3153600000 s is about 3.2e18 ticks, below the signed 64-bit limit
    // of about 9.2e18.
    EXPECT_GT(std::chrono::steady_clock::now() + std::chrono::seconds(kMaxSeconds),
              std::chrono::steady_clock::now());
}

// A flag is on only for the exact text "true"; case, spaces and "1" all matter.
TEST(EngineOptions, FlagAndTextRules) {
    struct Case {
        const char* value;
        bool want;
    } flags[] = {{"true", true}, {"True", false},  {" true", false},
                 {"1", false},   {"false", false}, {nullptr, false}};
    for (const auto& c : flags) {
        EnvGuard g("VINTREL_TEST_FLAG", c.value);
        EXPECT_EQ(env_bool("VINTREL_TEST_FLAG"), c.want) << (c.value ? c.value : "(unset)");
    }
    {
        EnvGuard g("VINTREL_TEST_TEXT", "");
        EXPECT_EQ(env_string("VINTREL_TEST_TEXT", "dflt"), "");
    }
    // The guard's scope has ended, so the variable is unset and the default applies, unlike the
    // empty value above.
    EXPECT_EQ(env_string("VINTREL_TEST_TEXT", "dflt"), "dflt");
}

TEST(EngineOptions, DialOrder) {
    EXPECT_EQ(parse_dial_order("random"), DialOrder::Random);
    // Matching is case-sensitive, and an unknown word falls back to Ordered.
    EXPECT_EQ(parse_dial_order("Random"), DialOrder::Ordered);
    EXPECT_EQ(parse_dial_order("partial-random"), DialOrder::PartialRandom);
    EXPECT_EQ(parse_dial_order("ordered"), DialOrder::Ordered);
}

TEST(EngineOptions, OutboundInterfaceList) {
    namespace ip = boost::asio::ip;
    // Entries are split at commas and trimmed. One that parses as an address becomes an address,
    // otherwise it is kept as an interface name.
    auto v = parse_outbound_interface("  192.0.2.1 , eth0 ");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], OutboundBind{ip::make_address("192.0.2.1")});
    EXPECT_EQ(v[1], OutboundBind{std::string("eth0")});

    auto scoped = parse_outbound_interface("fe80::1%3");
    ASSERT_TRUE(scoped[0].is_address());
    EXPECT_EQ(scoped[0].address().to_v6().scope_id(), 3u);

    // A non-numeric zone, a zone on an IPv4 address or a second percent sign stops the text being
    // an address, so the list keeps it whole as a name.
    for (const char* name : {"fe80::1%eth0", "192.0.2.1%3", "a%b%c"}) {
        auto one = parse_outbound_interface(name);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0], OutboundBind{std::string(name)}) << name;
    }
    // The address parser itself reports the error that the list parser turns into a name.
    EXPECT_EQ(parse_interface_address("a%b%c").error().message, "Unexpected % in bind address");

    auto defaults = parse_outbound_interface("0.0.0.0,::");
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_TRUE(defaults[0].is_address() && defaults[1].is_address());
    auto empties = parse_outbound_interface("a,,");
    // Empty entries are kept, so two trailing commas add two empty names.
    ASSERT_EQ(empties.size(), 3u);
    EXPECT_EQ(empties[1], OutboundBind{std::string()});
}

TEST(EngineOptions, FixedAfterFirstRead) {
    EnvGuard g("LINK_BUFFER_SIZE", "8");
    auto first = link_buffer_size();
    ::setenv("LINK_BUFFER_SIZE", "16", 1);
    // Compared with the first result, not with 8, because an earlier read in the same process may
    // already have fixed the value.
    EXPECT_EQ(link_buffer_size(), first);
}

// Both a literal address and a port are required, and host names are not resolved. IPv6 needs
// brackets, since the last colon in "::1:80" could belong to the address.
TEST(EngineOptions, SocketAddrParse) {
    EXPECT_TRUE(SocketAddr::parse("127.0.0.1:8080"));
    EXPECT_TRUE(SocketAddr::parse("[::1]:8080"));
    EXPECT_FALSE(SocketAddr::parse("8080"));
    EXPECT_FALSE(SocketAddr::parse("localhost:8080"));
    EXPECT_FALSE(SocketAddr::parse("127.0.0.1"));
    EXPECT_FALSE(SocketAddr::parse("::1:80"));
}

}  // namespace
}  // namespace vintrel::option
