/*
 * Checks the step before conversion: text is split into lines, lines are sorted into sections, and
 * each section is read into typed values that stay unset when absent or malformed. Most cases run
 * both steps through parse; some call the line, section and list splitters directly. The global
 * operator new and delete are replaced for the whole test program, so that the last case can bound
 * the bytes allocated while parsing. One case changes the process environment and clears its
 * variable at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "config/conf/parser.h"
#include "config/text.h"

// Bytes asked of operator new on this thread while a count is running: the parser's memory and
// copying are shown to grow with the input by a bound on them, not by a clock.
namespace {
// Points at the total inside the live AllocationCount, or is null when nothing is counted. It only
// borrows that object.
thread_local std::size_t* allocation_count = nullptr;

// Adds up what is requested and never subtracts on release, so the total is the sum of all
// requests and not the peak in use.
void* counted_new(std::size_t n) {
    if (allocation_count) *allocation_count += n;
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// All the forms of new below end in malloc and all the forms of delete in free. They have to be
// changed together, as memory from one allocator must not go back to another.
void* operator new(std::size_t n) {
    return counted_new(n);
}
void* operator new[](std::size_t n) {
    return counted_new(n);
}
// This form is noexcept and reports failure by returning null. An exception leaving it would end
// the program, hence the catch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// The sized forms ignore the size, since free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// A new expression calls this form when a constructor throws after a nothrow allocation.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace vintrel::config::conf {
namespace {

// Counts from construction to destruction, on the thread that created it. The destructor sets the
// pointer to null instead of restoring an earlier one, so two counts must not overlap on a thread.
struct AllocationCount {
    std::size_t bytes = 0;
    AllocationCount() { allocation_count = &bytes; }
    ~AllocationCount() { allocation_count = nullptr; }
};

// Runs both parser steps without the conversion, so the cases see values as read, before defaults
// such as the MTU are filled in or signed numbers wrap.
ConfConfig parse(std::string_view text) {
    return conf_from_lines(split_text_lines(text));
}

// The file the desktop client writes (every line but the first begins with a blank).
constexpr std::string_view kClientConf =
    "[General]\n loglevel = trace\n dns-server = 223.5.5.5, 114.114.114.114\n "
    "routing-domain-resolve = true\n"
    " interface = 127.0.0.1\n port = 56784 \n [Proxy]\n Direct = direct\n"
    " Proxy = trojan, node.test, 443 , password=pw, sni=node.test \n [Rule]\n FINAL, Proxy";

TEST(ConfParser, ClientFile) {
    const auto c = parse(kClientConf);
    EXPECT_EQ(c.general.loglevel, "trace");
    EXPECT_EQ(c.general.dns_server, (std::vector<std::string>{"223.5.5.5", "114.114.114.114"}));
    EXPECT_EQ(c.general.routing_domain_resolve, true);
    // The plain keys interface and port belong to the http inbound; the socks keys carry a prefix.
    EXPECT_EQ(c.general.http_interface, "127.0.0.1");
    EXPECT_EQ(c.general.http_port, 56784);
    ASSERT_EQ(c.proxies.size(), 2u);
    EXPECT_EQ(c.proxies[0].name, "Direct");
    EXPECT_EQ(c.proxies[0].protocol, "direct");
    EXPECT_FALSE(c.proxies[0].address);

    // Starting from the defaults makes the comparison cover the fields that the line does not set,
    // too.
    auto expected = conf_proxy_defaults();
    expected.name = "Proxy";
    expected.protocol = "trojan";
    expected.address = "node.test";
    expected.port = 443;
    expected.password = "pw";
    expected.sni = "node.test";
    EXPECT_EQ(c.proxies[1], expected);
    ASSERT_EQ(c.rules.size(), 1u);
    // FINAL has no value to match, so its second item is the target and the middle field stays
    // unset.
    EXPECT_EQ(c.rules[0], (ConfRule{"FINAL", std::nullopt, "Proxy"}));
    EXPECT_TRUE(c.proxy_groups.empty());
    EXPECT_TRUE(c.hosts.empty());
}

TEST(ConfParser, CommentsRunToTheNextStar) {
    const std::vector<ConfLine> lines = {"[General]", "a = b # c * d",  "# whole line",
                                         "  x = y#z", "[Proxy] # main", "P = direct"};
    // The cut runs from the # up to the star but keeps the star, so "a = b # c * d" becomes "a = b
    // * d". The line that is all comment disappears instead of leaving an empty entry.
    EXPECT_EQ(conf_section_lines("General", lines),
              (std::vector<std::string>{"a = b * d", "x = y"}));
    EXPECT_EQ(conf_section_lines("Proxy", lines), (std::vector<std::string>{"P = direct"}));

    // A "#" inside a password cuts the line up to the next "*", here dropping the sni item too.
    const auto c = parse(
        "[Proxy]\nP = trojan, h, 443, password=a#b, sni=h\nQ = trojan, h, 443, password=a#b*c, "
        "sni=h");
    ASSERT_EQ(c.proxies.size(), 2u);
    EXPECT_EQ(c.proxies[0].password, "a");
    EXPECT_FALSE(c.proxies[0].sni);
    // In a#b*c only "#b" is lost. The star comes before the comma, so the sni item survives.
    EXPECT_EQ(c.proxies[1].password, "a*c");
    EXPECT_EQ(c.proxies[1].sni, "h");
}

TEST(ConfParser, SectionHeaders) {
    const std::vector<ConfLine> lines = {
        "P0 = direct",  // above the first header: no section
        "[Proxy ]",     // the blank before "]" is part of the name
        "P1 = direct",
        "  [  Proxy]  ",  // leading blanks inside the brackets go
        "P2 = direct",
        std::nullopt,  // a line that was not UTF-8
        "[Rule]",
        "FINAL, P2",
        "[Proxy]",  // a section may occur again
        "P3 = direct",
        "\xEF\xBB\xBF[Rule]",  // a byte-order mark is not white space: not a header
        "P4 = direct",
        "[Proxy]x",
        "P5 = direct",
    };
    // The unreadable line is skipped without ending its section. Lines that merely resemble a
    // header are kept as content, so P4 and P5 still count as Proxy lines.
    EXPECT_EQ(conf_section_lines("Proxy", lines),
              (std::vector<std::string>{"P2 = direct", "P3 = direct", "\xEF\xBB\xBF[Rule]",
                                        "P4 = direct", "[Proxy]x", "P5 = direct"}));
    EXPECT_EQ(conf_section_lines("Proxy ", lines), (std::vector<std::string>{"P1 = direct"}));
}

TEST(ConfParser, LineEndsAndUnicodeBlanks) {
    // CRLF reads like LF; U+3000 and U+00A0 are trimmed like blanks.
    const auto c = parse("[General]\r\nloglevel = debug\r\n\xE3\x80\x80port\xC2\xA0= 80\r\n");
    EXPECT_EQ(c.general.loglevel, "debug");
    EXPECT_EQ(c.general.http_port, 80);
    // The newline at the end opens no third, empty line.
    EXPECT_EQ(split_text_lines("a\nb\n").size(), 2u);
    EXPECT_TRUE(split_text_lines("").empty());
    // A line that is not UTF-8 keeps its place as an empty optional, and its neighbours are not
    // affected.
    EXPECT_EQ(split_text_lines("ok\n\xFF\xFE\nok").at(1), std::nullopt);
}

TEST(ConfParser, SplitList) {
    EXPECT_EQ(conf_split_list(" a, ,b ,, c "), (std::vector<std::string>{"a", "b", "c"}));
    // A list without any item gives no value at all rather than an empty vector, which is how
    // dns-server = , comes out as unset.
    EXPECT_EQ(conf_split_list(" , ,"), std::nullopt);
    EXPECT_EQ(conf_split_list(""), std::nullopt);
}

TEST(ConfParser, GeneralValues) {
    struct Case {
        const char* text;
        // A function instead of an expected value, because each case looks at a different field of
        // another type.
        std::function<void(const ConfGeneral&)> check;
    };
    // When a key occurs twice the later line decides, even if it is bad: 80 followed by 70000
    // leaves the port unset, as 70000 is above 65535. An empty value clears interface but is
    // stored as an empty string for loglevel.
    const Case cases[] = {
        {"port = 80\nport = 70000", [](auto& g) { EXPECT_FALSE(g.http_port); }},
        {"port = 80\nport = abc", [](auto& g) { EXPECT_FALSE(g.http_port); }},
        {"http-port = +81", [](auto& g) { EXPECT_EQ(g.http_port, 81); }},
        {"port = -1", [](auto& g) { EXPECT_FALSE(g.http_port); }},
        {"port = 8 0", [](auto& g) { EXPECT_FALSE(g.http_port); }},
        {"interface = 1.2.3.4\ninterface =", [](auto& g) { EXPECT_FALSE(g.http_interface); }},
        {"loglevel =", [](auto& g) { EXPECT_EQ(g.loglevel, ""); }},
        {"loglevel = a=b", [](auto& g) { EXPECT_FALSE(g.loglevel); }},  // three parts: ignored
        {"tun = auto", [](auto& g) { EXPECT_EQ(g.tun_auto, true); }},
        {"tun = tun0", [](auto& g) { EXPECT_EQ(g.tun_auto, false); }},
        {"tun = a, b, c, d, x",
         [](auto& g) {
             // A bad fifth item costs only the MTU; the four texts before it are kept.
             EXPECT_EQ(g.tun, (ConfTun{"a", "b", "c", "d", std::nullopt}));
         }},
        {"tun = a, b, c, d, 1400",
         [](auto& g) {
             EXPECT_EQ(g.tun, (ConfTun{"a", "b", "c", "d", 1400}));
         }},
        {"tun = a, b", [](auto& g) { EXPECT_FALSE(g.tun || g.tun_auto); }},
        {"tun-fd = -5", [](auto& g) { EXPECT_EQ(g.tun_fd, -5); }},
        {"tun-fd = +-5", [](auto& g) { EXPECT_FALSE(g.tun_fd); }},
        {"routing-domain-resolve = true\nrouting-domain-resolve = True",
         [](auto& g) { EXPECT_EQ(g.routing_domain_resolve, false); }},
        {"dns-server = 1.1.1.1\ndns-server = ,", [](auto& g) { EXPECT_FALSE(g.dns_server); }},
        {"Port = 80", [](auto& g) { EXPECT_FALSE(g.http_port); }},  // keys are case-sensitive
        {"socks-interface = ::1\nsocks-port = 1080\napi-port = 9",
         [](auto& g) {
             EXPECT_EQ(g.socks_interface, "::1");
             EXPECT_EQ(g.socks_port, 1080);
             EXPECT_EQ(g.api_port, 9);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(parse(std::string("[General]\n") + c.text).general);
    }
}

TEST(ConfParser, ProxyLines) {
    const auto c = parse(
        "[Proxy]\n"
        "A = trojan, host\n"       // too few items
        "B = trojan, host, 44x\n"  // bad port
        "C = ss, h, 8388, password=p, encrypt-method=aes-128-gcm\n"
        "R = reject\n"
        "D = direct, 1.2.3.4, 80\n"
        "V = vmess, h, 443, amux=true, amux-max=abc, amux-con=-1\n"
        "T = trojan, h, 443, tls=true, tls=false, password=a=b, ws=True\n"
        "H = http, h, 80\n"
        "no equals sign\n"
        "E = ,\n");
    // Kept are C, R, D, V, T and H. A and B fail on their port, one line has no equals sign, and E
    // names no protocol.
    ASSERT_EQ(c.proxies.size(), 6u);
    EXPECT_EQ(c.proxies[0].name, "C");
    EXPECT_EQ(c.proxies[0].protocol, "shadowsocks");
    EXPECT_EQ(c.proxies[0].password, "p");
    EXPECT_EQ(c.proxies[0].encrypt_method, "aes-128-gcm");
    EXPECT_EQ(c.proxies[1].protocol, "drop");
    EXPECT_EQ(c.proxies[2].protocol, "direct");
    // The address and port written on a direct line are ignored.
    EXPECT_FALSE(c.proxies[2].address || c.proxies[2].port);
    EXPECT_TRUE(c.proxies[3].amux);
    EXPECT_EQ(c.proxies[3].amux_max, std::nullopt);  // unset, not the default 8
    // Still signed at this stage; the wrap to 4294967295 happens in the conversion.
    EXPECT_EQ(c.proxies[3].amux_con, -1);
    EXPECT_FALSE(c.proxies[4].tls);       // a later tls=false undoes tls=true
    EXPECT_FALSE(c.proxies[4].password);  // "a=b" makes three parts: no password
    // Only the exact word true switches a flag on, so True counts as false.
    EXPECT_FALSE(c.proxies[4].ws);
    EXPECT_EQ(c.proxies[5].protocol, "http");  // kept; the conversion drops it
}

TEST(ConfParser, ProxyGroups) {
    const auto c = parse(
        "[Proxy Group]\n"
        "G = failover, A, B, fail-timeout=5\n"
        "N = failover, fail-timeout=5\n"  // no actor
        "U = url-test, A, failover=true\n"
        "F = fallback, A, health-check=false, cache-size=x, =y\n");
    // N is dropped: an item with an equals sign is a parameter, and fail-timeout=5 was its only
    // item.
    ASSERT_EQ(c.proxy_groups.size(), 3u);
    EXPECT_EQ(c.proxy_groups[0].actors, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(c.proxy_groups[0].fail_timeout, 5);
    EXPECT_EQ(c.proxy_groups[1].protocol, "failover");
    // url-test fixes this flag to false, even though the line itself says failover=true.
    EXPECT_EQ(c.proxy_groups[1].failover, false);
    EXPECT_EQ(c.proxy_groups[2].protocol, "failover");
    EXPECT_EQ(c.proxy_groups[2].failover, std::nullopt);
    EXPECT_EQ(c.proxy_groups[2].health_check, false);
    EXPECT_EQ(c.proxy_groups[2].cache_size, std::nullopt);
    // The item =y has no name, so it sets nothing, but its equals sign also keeps it from being
    // taken for an actor.
    EXPECT_EQ(c.proxy_groups[2].actors, (std::vector<std::string>{"A"}));
}

TEST(ConfParser, RulesAndHosts) {
    const auto c = parse(
        "[Rule]\nDOMAIN, example.com\nFOO, x, y\nFINAL, Proxy, extra\nDOMAIN-SUFFIX, a.b, P, "
        "more\nFINAL\n"
        "[Host]\nh = 1.2.3.4, , 5.6.7.8\nh2 = \nh2 = 9.9.9.9\nbad = a = b\n");
    // Five lines give three rules. DOMAIN lacks a target and the last FINAL stands alone, so both
    // are dropped.
    ASSERT_EQ(c.rules.size(), 3u);
    // An unknown type is kept with its target but loses its value x. It is the conversion that
    // leaves such a rule out.
    EXPECT_EQ(c.rules[0], (ConfRule{"FOO", std::nullopt, "y"}));
    EXPECT_EQ(c.rules[1], (ConfRule{"FINAL", std::nullopt, "Proxy"}));
    EXPECT_EQ(c.rules[2], (ConfRule{"DOMAIN-SUFFIX", "a.b", "P"}));
    // Host values keep the empty item between two commas, unlike conf_split_list, which drops it.
    EXPECT_EQ(c.hosts.at("h"), (std::vector<std::string>{"1.2.3.4", "", "5.6.7.8"}));
    EXPECT_EQ(c.hosts.at("h2"), (std::vector<std::string>{"9.9.9.9"}));
    EXPECT_FALSE(c.hosts.contains("bad"));
}

TEST(ConfParser, EnvIsAppliedAndRefusedLinesSkipped) {
    ::unsetenv("VINTREL_CONF_TEST_A");
    ::unsetenv("VINTREL_CONF_TEST_B");
    // [Env] applies even when it stands after the other sections.
    using namespace std::string_literals;
    // The s suffix keeps the whole literal, including the NUL byte. Built from a plain C string,
    // the text would end there and the last line would never be tested.
    const auto text =
        "[Proxy]\nP = direct\n[Env]\nVINTREL_CONF_TEST_A = one\n= nameless\n"
        "VINTREL_CONF_TEST_B\0X = two\nVINTREL_CONF_TEST_B = x = y\n"s;
    parse(text);
    ASSERT_NE(std::getenv("VINTREL_CONF_TEST_A"), nullptr);
    EXPECT_STREQ(std::getenv("VINTREL_CONF_TEST_A"), "one");
    // Both lines for this name are refused, one for the NUL in its name and one for its second
    // equals sign. Passed on as a C string, the first name would end at the NUL and set this very
    // variable.
    EXPECT_EQ(std::getenv("VINTREL_CONF_TEST_B"), nullptr);
    ::unsetenv("VINTREL_CONF_TEST_A");
}

// Lines of several MiB: each is split only as far as its rule needs and each section is read
// once, so the bytes allocated stay a small multiple of the input (they were over six times the
// input for the sections alone, and every comma gave a string of its own).
TEST(ConfParser, HugeLinesCostAFewTimesTheirSize) {
    // n is 4 MiB. The four long parts, n equals signs, n / 6 items of six bytes, n letters and n /
    // 2 items of two bytes, come to about 16 MiB together.
    const std::size_t n = 4 << 20;
    std::string text = "[General]\nloglevel = info\nx = ";
    text.append(n, '=');
    text += "\n[Proxy]\nDirect = direct";
    for (std::size_t i = 0; i < n / 6; ++i) text += ", k=v ";
    text += "\n[Unused]\n";
    text.append(n, 'u');
    text += "\n[Rule]\nDOMAIN-SUFFIX, a.test, Direct";
    for (std::size_t i = 0; i < n / 2; ++i) text += ",x";
    text += "\nFINAL, Direct\n";

    ConfConfig c;
    // Started only after the text is built, so that building it is not counted.
    AllocationCount count;
    { c = conf_from_lines(split_text_lines(text)); }
    // Copied at once because the count is still running and the checks below may allocate as well.
    const auto bytes = count.bytes;
    EXPECT_LT(bytes, 3 * text.size()) << bytes << " bytes allocated for " << text.size();
    // The line of equals signs has too many parts to be a setting, and it must not disturb the one
    // before it.
    EXPECT_EQ(c.general.loglevel, "info");
    ASSERT_EQ(c.proxies.size(), 1u);
    EXPECT_EQ(c.proxies[0].protocol, "direct");
    ASSERT_EQ(c.rules.size(), 2u);
    EXPECT_EQ(c.rules[0], (ConfRule{"DOMAIN-SUFFIX", "a.test", "Direct"}));
    EXPECT_EQ(c.rules[1], (ConfRule{"FINAL", std::nullopt, "Direct"}));
}

}  // namespace
}  // namespace vintrel::config::conf
