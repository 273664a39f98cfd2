/*
 * Turns environment variables into typed option values. Every read goes through env_text; above it
 * sit parsers for numbers, text and flags that fall back instead of failing, and the macros and
 * hand-written accessors keep each result in a function-local static. A change to the environment
 * after an accessor's first call is therefore not seen by that accessor. Some accessors build on
 * others: handshake_timeout reads inbound_accept_timeout, and unspecified_bind_addr may read
 * enable_ipv6, which fixes that option too.
 */
#include "option/option.h"

#include "common/log.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vintrel::option {

namespace {

// Environment values must be valid UTF-8 to count as present.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length of the sequence: 0xC3 >> 5 is 0x6, so two
        // bytes. A continuation byte in lead position, such as 0x80, matches no case and gives 0.
        std::size_t n = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
        // Rejects a sequence cut off by the end of the text; the loop below relies on this to stay
        // inside s.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// An unset variable and one that is not valid UTF-8 look the same to callers: nullopt. A variable
// set to nothing is present, as an empty string. The text is copied, so the result does not depend
// on the storage getenv points to.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return std::string(s);
}

// A size option of 0 would leave its user unable to work (an empty buffer, a channel that can
// hold nothing): it reads as the default.
std::size_t env_size(const char* name, std::size_t def) {
    auto v = env_usize(name, def);
    return v == 0 ? def : static_cast<std::size_t>(v);
}

// A buffer size in KiB: 0 reads as the default, as for every size; too much is clamped.
std::size_t env_kib(const char* name, std::size_t def, std::uint64_t max) {
    // The result stays in KiB. With max 65536, a value of 100000 gives 65536 and a warning, while
    // 0 has already become def in env_size and passes without one.
    return static_cast<std::size_t>(clamp_option(name, env_size(name, def), 1, max));
}

// Strips one space per pass from each end until none is left; spaces inside the text stay. Text
// made only of spaces gives an empty string.
std::string trim_unicode_ws(std::string_view s) {
    // ASCII white space plus the common Unicode spaces encoded in UTF-8.
    static constexpr std::string_view kMultiByteSpaces[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Returns true when it removed one space, which keeps the loop below going: a no-break space
    // followed by a tab takes two passes.
    auto strip_front = [&](std::string_view& t) {
        if (t.empty()) return false;
        if (std::string_view(" \t\n\v\f\r").find(t.front()) != std::string_view::npos) {
            t.remove_prefix(1);
            return true;
        }
        for (auto sp : kMultiByteSpaces)
            if (t.starts_with(sp)) {
                t.remove_prefix(sp.size());
                return true;
            }
        return false;
    };
    // Multi-byte spaces are compared as whole sequences. Testing the last byte alone would damage
    // other characters: "à" is C3 A0 and shares its last byte with the no-break space C2 A0.
    auto strip_back = [&](std::string_view& t) {
        if (t.empty()) return false;
        if (std::string_view(" \t\n\v\f\r").find(t.back()) != std::string_view::npos) {
            t.remove_suffix(1);
            return true;
        }
        for (auto sp : kMultiByteSpaces)
            if (t.ends_with(sp)) {
                t.remove_suffix(sp.size());
                return true;
            }
        return false;
    };
    while (strip_front(s)) {
    }
    while (strip_back(s)) {
    }
    return std::string(s);
}

// On Linux /proc/self/exe links to the running binary. The error_code overload keeps a failed read
// from throwing; that case, a path without a parent and a path that is not UTF-8 give the current
// directory.
std::string executable_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return ".";
    auto dir = exe.parent_path().string();
    return valid_utf8(dir) ? dir : ".";
}

}  // namespace

// Takes decimal digits with at most one leading '+': "+30" gives 30, while "-1", " 30", "1e3", a
// lone "+" and an empty value give def. No range is applied here, and 0 is returned as 0.
std::uint64_t env_usize(const char* name, std::uint64_t def) {
    auto v = env_text(name);
    if (!v) return def;
    std::string_view s(*v);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return def;
    // With the digits checked first, "++5" and "30s" are turned away here, and overflow is what
    // from_chars still has to catch.
    for (char c : s)
        if (c < '0' || c > '9') return def;
    std::uint64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // 18446744073709551616 is one more than 64 bits hold, so it gives def and not the largest
    // value.
    if (ec != std::errc() || p != s.data() + s.size()) return def;
    return out;
}

// Needs lo <= hi, as std::clamp is undefined otherwise.
std::uint64_t clamp_option(const char* name, std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
    const auto c = std::clamp(v, lo, hi);
    if (c != v) VLOG_WARN("vintrel::option", "{} = {} is out of range, using {}", name, v, c);
    return c;
}

// The default passes through the clamp as well, so keep each default inside its own range, or the
// warning appears for a variable nobody set.
std::uint64_t env_usize_clamped(const char* name, std::uint64_t def, std::uint64_t lo,
                                std::uint64_t hi) {
    return clamp_option(name, env_usize(name, def), lo, hi);
}

// A variable set to an empty value counts as present and wins over def.
std::string env_string(const char* name, std::string_view def) {
    auto v = env_text(name);
    return v ? *v : std::string(def);
}

// Only the exact text "true" switches a flag on; "1", "TRUE" and "true " read as false, as does an
// unset variable.
bool env_bool(const char* name) {
    auto v = env_text(name);
    return v && *v == "true";
}

Result<boost::asio::ip::address> parse_interface_address(std::string_view item) {
    namespace ip = boost::asio::ip;
    auto pct = item.find('%');
    boost::system::error_code ec;
    if (pct == std::string_view::npos) {
        auto a = ip::make_address(std::string(item), ec);
        if (ec) return fail(ErrorKind::InvalidInput, "invalid IP address syntax");
        return a;
    }
    auto rest = item.substr(pct + 1);
    if (rest.find('%') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "Unexpected % in bind address");
    auto v6 = ip::make_address_v6(std::string(item.substr(0, pct)), ec);
    if (ec) return fail(ErrorKind::InvalidInput, "invalid IPv6 address syntax");
    std::uint32_t scope = 0;
    auto [p, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), scope);
    // The scope must be used up to its last character and fit 32 bits, so "2x" and 4294967296 are
    // errors.
    if (rest.empty() || ec2 != std::errc() || p != rest.data() + rest.size())
        return fail(ErrorKind::InvalidInput, "invalid digit found in string");
    v6.scope_id(scope);
    return ip::address(v6);
}

// Keeps the order of the list and returns at least one item. "eth0, fe80::1%2" gives the name
// "eth0" and an address with scope 2.
std::vector<OutboundBind> parse_outbound_interface(std::string_view text) {
    std::vector<OutboundBind> out;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        auto item = trim_unicode_ws(
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (auto a = parse_interface_address(item)) {
            out.push_back(OutboundBind{*a});
        } else {
            out.push_back(OutboundBind{std::move(item)});
        }
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals text.size(), which substr still accepts; the last
        // item is then empty.
        start = comma + 1;
    }
    return out;
}

// The match is exact and case-sensitive; unknown text gives Ordered.
DialOrder parse_dial_order(std::string_view text) {
    if (text == "random") return DialOrder::Random;
    if (text == "partial-random") return DialOrder::PartialRandom;
    return DialOrder::Ordered;
}

// Function-local statics give the one-time, thread-safe initialisation on first read.
#define VINTREL_USIZE_OPTION(fn, NAME, DEF)                   \
    std::uint64_t fn() {                                      \
        static const std::uint64_t v = env_usize(#NAME, DEF); \
        return v;                                             \
    }
// #NAME turns the macro argument into the variable's name, so the argument must be spelled exactly
// as the variable.
#define VINTREL_SIZE_OPTION(fn, NAME, DEF)                 \
    std::size_t fn() {                                     \
        static const std::size_t v = env_size(#NAME, DEF); \
        return v;                                          \
    }
// MIN is chosen per option: 0 lets a zero time through, 1 raises it to one second. The upper end
// is kMaxSeconds, 3153600000.
#define VINTREL_SECONDS_OPTION(fn, NAME, DEF, MIN)                                      \
    std::uint64_t fn() {                                                                \
        static const std::uint64_t v = env_usize_clamped(#NAME, DEF, MIN, kMaxSeconds); \
        return v;                                                                       \
    }
// DEF and MAX are in KiB, and so is the value returned.
#define VINTREL_KIB_OPTION(fn, NAME, DEF, MAX)                 \
    std::size_t fn() {                                         \
        static const std::size_t v = env_kib(#NAME, DEF, MAX); \
        return v;                                              \
    }
// Takes no default: a flag is off unless its variable says "true".
#define VINTREL_FLAG_OPTION(fn, NAME)          \
    bool fn() {                                \
        static const bool v = env_bool(#NAME); \
        return v;                              \
    }

// The executable's folder is looked up only when the variable is absent. The reference returned
// refers to the static and can be kept.
const std::string& asset_location() {
    static const std::string v = [] {
        auto t = env_text("ASSET_LOCATION");
        return t ? *t : executable_folder();
    }();
    return v;
}

VINTREL_SIZE_OPTION(udp_uplink_channel_size, UDP_UPLINK_CHANNEL_SIZE, 256)
VINTREL_FLAG_OPTION(enable_stats, ENABLE_STATS)

const std::string& api_listen() {
    static const std::string v = env_string("API_LISTEN", "");
    return v;
}

// A minimum of 0 means INBOUND_ACCEPT_TIMEOUT=0 is kept, and handshake_timeout then returns a zero
// duration, not nullopt.
VINTREL_SECONDS_OPTION(inbound_accept_timeout, INBOUND_ACCEPT_TIMEOUT, 60, 0)
VINTREL_FLAG_OPTION(enable_ipv6, ENABLE_IPV6)

std::optional<std::chrono::steady_clock::duration> handshake_timeout() {
    // The longest time an option can name is as good as no deadline.
    const auto secs = inbound_accept_timeout();
    // The option is clamped to kMaxSeconds, so larger values arrive here as exactly that number
    // and mean no deadline. A number too big for 64 bits has already become the default of 60.
    if (secs >= kMaxSeconds) return std::nullopt;
    return std::chrono::seconds(secs);
}

// An address that parses wins; otherwise ENABLE_IPV6 chooses between the IPv6 and IPv4 wildcard.
// Text that does not parse falls through to that choice without a message. Port 0 leaves the port
// to the system.
const SocketAddr& unspecified_bind_addr() {
    static const SocketAddr v = [] {
        if (auto t = env_text("UNSPECIFIED_BIND_ADDR"))
            if (auto a = SocketAddr::parse(*t)) return *a;
        if (enable_ipv6()) return SocketAddr(boost::asio::ip::address_v6::any(), 0);
        return SocketAddr(boost::asio::ip::address_v4::any(), 0);
    }();
    return v;
}

// DATAGRAM_BUFFER_SIZE=100 is clamped to 64.
VINTREL_KIB_OPTION(datagram_buffer_size, DATAGRAM_BUFFER_SIZE, 2, kMaxDatagramBufferKib)
VINTREL_SIZE_OPTION(outbound_dial_concurrency, OUTBOUND_DIAL_CONCURRENCY, 1)

const std::string& http_forwarded_header() {
    static const std::string v = env_string("HTTP_FORWARDED_HEADER", "X-Forwarded-For");
    return v;
}

VINTREL_SIZE_OPTION(amux_accept_channel_size, AMUX_ACCEPT_CHANNEL_SIZE, 1024)
VINTREL_FLAG_OPTION(prefer_ipv6, PREFER_IPV6)
VINTREL_KIB_OPTION(link_buffer_size, LINK_BUFFER_SIZE, 2, kMaxLinkBufferKib)
VINTREL_SECONDS_OPTION(dns_timeout, DNS_TIMEOUT, 4, 0)

DialOrder outbound_dial_order() {
    static const DialOrder v = parse_dial_order(env_string("OUTBOUND_DIAL_ORDER", "ordered"));
    return v;
}

// A check every 0 seconds would spin.
VINTREL_SECONDS_OPTION(udp_session_timeout_check_interval, UDP_SESSION_TIMEOUT_CHECK_INTERVAL, 10,
                       1)
VINTREL_SIZE_OPTION(amux_stream_channel_size, AMUX_STREAM_CHANNEL_SIZE, 16)
VINTREL_SECONDS_OPTION(udp_session_timeout, UDP_SESSION_TIMEOUT, 30, 0)
VINTREL_SECONDS_OPTION(tcp_downlink_timeout, TCP_DOWNLINK_TIMEOUT, 10, 0)

const std::vector<OutboundBind>& outbound_interface() {
    // The parser sees a temporary string through a view; that is enough because each OutboundBind
    // owns its address or name.
    static const std::vector<OutboundBind> v =
        parse_outbound_interface(env_string("OUTBOUND_INTERFACE", "0.0.0.0,::"));
    return v;
}

VINTREL_SECONDS_OPTION(tcp_uplink_timeout, TCP_UPLINK_TIMEOUT, 10, 0)

const std::string& http_user_agent() {
    // HTTP_USER_AGENT goes first, even when set to an empty value; USER_AGENT is read only when it
    // is absent.
    static const std::string v = [] {
        if (auto t = env_text("HTTP_USER_AGENT")) return *t;
        return env_string("USER_AGENT", "");
    }();
    return v;
}

// Read with plain env_usize, so 0 is kept as 0 and no upper limit applies.
VINTREL_USIZE_OPTION(max_dns_retries, MAX_DNS_RETRIES, 4)
VINTREL_FLAG_OPTION(log_no_color, LOG_NO_COLOR)
VINTREL_SIZE_OPTION(amux_frame_channel_size, AMUX_FRAME_CHANNEL_SIZE, 32)
VINTREL_FLAG_OPTION(domain_sniffing, DOMAIN_SNIFFING)
VINTREL_SECONDS_OPTION(outbound_dial_timeout, OUTBOUND_DIAL_TIMEOUT, 4, 0)
VINTREL_SIZE_OPTION(dns_cache_size, DNS_CACHE_SIZE, 512)
VINTREL_SIZE_OPTION(quic_accept_channel_size, QUIC_ACCEPT_CHANNEL_SIZE, 1024)

}  // namespace vintrel::option
