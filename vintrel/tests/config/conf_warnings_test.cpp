#include <gtest/gtest.h>

#include <string>

#include "config/conf/convert.h"
#include "config/conf/parser.h"
#include "config/config.h"
#include "config/text.h"

namespace vintrel::config::conf {
namespace {

// A file whose line 4 is the one under test; every other line is sound and gives no warning.
std::string with_line_4(const std::string& section, const std::string& line) {
    return "[General]\nloglevel = info\n" + section + "\n" + line +
           "\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n";
}

// Every kind of line the reading drops or cannot use is named by its line number and the reason;
// what is dropped stays dropped.
TEST(ConfWarnings, EachDroppedOrUnusableLineIsNamed) {
    struct Case {
        std::string section;
        std::string line;
        std::string warning;
    } cases[] = {
        {"[General]", "prot = 1080", "line 4: unknown key \"prot\" in [General]; line ignored"},
        {"[General]", "loglevel = infoo", "line 4: unknown log level \"infoo\"; warn is used"},
        {"[General]", "port = 180800",
         "line 4: port \"180800\" is not a port number (0 to 65535); left unset"},
        {"[General]", "interface 127.0.0.1",
         "line 4: [General] needs KEY = VALUE, with one \"=\"; line ignored"},
        {"[General]", "routing-domain-resolve = yes",
         "line 4: routing-domain-resolve \"yes\" is neither true nor false; taken as false"},
        {"[General]", "tun = a, b", "line 4: tun needs \"auto\" or five items; line ignored"},
        {"[Proxi]", "P = direct", "line 3: unknown section [Proxi]; its lines are ignored"},
        {"[Proxy]", "P = dirct", "line 4: unknown protocol \"dirct\"; line ignored"},
        {"[Proxy]", "P = trojan, node.test, 443, adress=x",
         "line 4: unknown parameter \"adress\"; ignored"},
        {"[Proxy]", "P = trojan, node.test, 180800",
         "line 4: port \"180800\" is not a port number (0 to 65535); line ignored"},
        {"[Proxy]", "P = trojan, node.test",
         "line 4: proxy \"P\" needs an address and a port after \"trojan\"; line ignored"},
        {"[Proxy]", "P trojan node.test 443",
         "line 4: [Proxy] needs NAME = PROTOCOL, ...; line ignored"},
        {"[Proxy]", "P = trojan, node.test, 443, password=a=b",
         "line 4: parameter \"password=a=b\" is not KEY=VALUE; ignored"},
        {"[Proxy]", "P = trojan, node.test, 443, tls",
         "line 4: item \"tls\" is not KEY=VALUE; ignored"},
        {"[Proxy]", "P = trojan, node.test, 443, amux-max=many",
         "line 4: amux-max \"many\" is not a number; left unset"},
        {"[Proxy Group]", "G = failover", "line 4: group \"G\" has no members; line ignored"},
        {"[Proxy Group]", "G = fastest, Direct",
         "line 4: unknown group protocol \"fastest\"; line ignored"},
        {"[Rule]", "DOMAIN-SUFFIX, a.test",
         "line 4: a rule needs TYPE, VALUE, OUTBOUND (or FINAL, OUTBOUND); line ignored"},
        {"[Rule]", "DOMAN, a.test, Direct", "line 4: unknown rule type \"DOMAN\"; line ignored"},
        {"[Rule]", "FINAL, Direkt",
         "line 4: FINAL names \"Direkt\", which is no outbound; ignored"},
        {"[Rule]", "DOMAIN-SUFFIX, a.test, Direkt",
         "line 4: the rule's outbound \"Direkt\" does not exist"},
        {"[Host]", "a.test 127.0.0.1", "line 4: [Host] needs NAME = ADDRESS, ...; line ignored"},
        {"[Env]", "NO_SUCH_OPTION",
         "line 4: [Env] needs NAME = VALUE, with one \"=\"; line ignored"},
        // The user's bytes are quoted, but no control byte reaches the log as it is.
        {"[General]", "bogus\x1b[31m-key = 1",
         "line 4: unknown key \"bogus\\x1b[31m-key\" in [General]; line ignored"},
        {"[Proxy]",
         "P = dir\x7f\x01"
         "ct",
         "line 4: unknown protocol \"dir\\x7f\\x01ct\"; line ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = conf_from_string(with_line_4(c.section, c.line));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->warnings, (std::vector<std::string>{c.warning}));
    }
    // A line before any section, and one that is not UTF-8.
    auto r = conf_from_string("stray = 1\n[General]\nloglevel = info\n\xff\xfe = x\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->warnings, (std::vector<std::string>{"line 1: not in any section; line ignored",
                                                     "line 4: not valid UTF-8; line ignored"}));
}

TEST(ConfWarnings, TheSoundClientFileHasNone) {
    auto r = conf_from_string(
        "[General]\n loglevel = trace\n dns-server = 223.5.5.5, 114.114.114.114\n"
        " routing-domain-resolve = true\n interface = 127.0.0.1\n port = 56784 \n[Proxy]\n"
        " Direct = direct\n Proxy = trojan, node.test, 443 , password=pw, sni=node.test \n"
        "[Rule]\n FINAL, Proxy\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->warnings.empty()) << r->warnings.front();
}

// A text of a million bad items gives a bounded number of warnings, each quoting a bounded part.
TEST(ConfWarnings, ManyBadItemsCostABoundedList) {
    std::string text = "[Proxy]\nDirect = direct";
    for (int i = 0; i < 100000; ++i) text += ", bad";
    text += ", " + std::string(10000, 'y') + "=1\n[Rule]\nFINAL, Direct\n";
    auto r = conf_from_string(text);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->warnings.size(), ConfNotes::kMax + 1);
    EXPECT_EQ(r->warnings.front(), "line 2: item \"bad\" is not KEY=VALUE; ignored");
    EXPECT_EQ(r->warnings.back(), "and 99937 more lines or items passed over");
    for (const auto& w : r->warnings) EXPECT_LT(w.size(), 200u);
}

// The JSON reader names a rule whose outbound does not exist by its place in the list.
TEST(ConfWarnings, JsonRulesNamingNoOutbound) {
    auto r = config_from_string(R"({"outbounds": [{"protocol": "direct", "tag": "Direct"}],
        "router": {"rules": [{"domain": ["a.test"], "target": "Direct"},
                             {"domain": ["b.test"], "target": "Direkt"}]},
        "dns": {"servers": ["1.1.1.1"]}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{"rule 2: its outbound \"Direkt\" does not exist"}));
}

// A JSON key or protocol the reader does not know is named with its path and where it stands (its
// value's line and column); the rest of the document reads as before.
TEST(ConfWarnings, JsonUnknownKeysAndProtocolsAreNamedWhereTheyStand) {
    struct Case {
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {R"({"inbounds": [{"protocol": "http", "adress": "127.0.0.2", "port": 1080}]})",
         {"line 1 column 46: unknown key \"inbounds[0].adress\"; ignored"}},
        {"{\n  \"inbounds\": [\n    {\"protocol\": \"htpp\", \"port\": 1080}\n  ]\n}",
         {"line 3 column 18: unknown inbound protocol \"htpp\" at inbounds[0].protocol; left out"}},
        {R"({"outbounds": [{"protocol": "direct"}, {"protocol": "trojn", "tag": "T"}]})",
         {"line 1 column 53: unknown outbound protocol \"trojn\" at outbounds[1].protocol; left "
          "out"}},
        // Inside a settings value, which is read as a document of its own: the place is the one
        // in the whole text, lines and columns included.
        {"{\"outbounds\": [{\"protocol\": \"trojan\",\n  \"settings\": {\"address\": \"a\", "
         "\"pasword\": \"x\",\n \"port\": 443, \"x\": 1}}]}",
         {"line 2 column 43: unknown key \"outbounds[0].settings.pasword\"; ignored",
          "line 3 column 20: unknown key \"outbounds[0].settings.x\"; ignored"}},
        {R"({"Log": {"level": "debug"}, "dns": {"servers": [], "host": {}}})",
         {"line 1 column 9: unknown key \"Log\"; ignored",
          "line 1 column 60: unknown key \"dns.host\"; ignored"}},
        {R"({"outbounds": [{"protocol": "direct", "tag": "Direct"}],)"
         R"( "router": {"rules": [{"target": "Direct", "domian": ["a.test"]}]}})",
         {"line 1 column 110: unknown key \"router.rules[0].domian\"; ignored"}},
        // A key's control bytes are written as \xNN.
        {"{\"log\": {\"lev\\u001bel\": \"debug\"}}",
         {"line 1 column 25: unknown key \"log.lev\\x1bel\"; ignored"}},
        // What is not ours inside a key not ours is not looked at.
        {R"({"extra": {"deeper": 1}})", {"line 1 column 11: unknown key \"extra\"; ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case gets a sound outbound and DNS server, so that nothing else is warned.
        auto r = config_from_string(c.text);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->warnings, c.warnings);
    }
}

}  // namespace
}  // namespace vintrel::config::conf
