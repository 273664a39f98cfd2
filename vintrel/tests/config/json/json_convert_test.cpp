/*
 * Converts JSON configuration documents into the internal records and checks each part: log,
 * inbounds, outbounds, router and DNS. A helper chains the JSON parser and the conversion, so a
 * test sees one result whichever of the two fails. Settings are compared as encoded bytes, with
 * the expected side built by filling the same message type and encoding it. Most tests are tables
 * of small documents, which makes a new protocol or default a matter of adding a row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "../config_test_util.h"
#include "config/json/config.h"
#include "config/text.h"
#include "option/option.h"

namespace vintrel::config::json {
namespace {

using namespace vintrel::config::testing;
namespace pb = vintrel::config::settings;

// Errors from parsing and from conversion come back through the same Result, so a test that
// expects a failure need not know which step raised it. The model is moved into the second step
// and must not be used afterwards.
Result<InternalConfig> convert(std::string_view text) {
    auto model = parse_json_config(text);
    if (!model) return fail(std::move(model.error()));
    return json_to_internal(std::move(*model));
}

// Gives the path expected for a relative file name. It uses the same join function and asset
// folder option as the program, so the tests do not depend on where that folder is.
std::string asset(const std::string& name) {
    return join_asset_path(option::asset_location(), name);
}

// Builds the expected settings: fills a fresh message and encodes it. The caller has to name M,
// because it cannot be deduced from a generic lambda. Fields that fill leaves alone keep their
// protobuf defaults, so a row lists just the values that matter.
template <class M>
std::string bytes(std::function<void(M&)> fill) {
    M m;
    fill(m);
    return encode_settings(m);
}

// A missing router key leaves the router unset, whereas a missing dns key still gives a DNS record
// with the server 1.1.1.1. Code that uses the router therefore has to check for it first.
TEST(JsonConvert, EmptyDocumentGivesTheDefaults) {
    auto c = convert("{}");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->inbounds.empty());
    EXPECT_TRUE(c->outbounds.empty());
    EXPECT_EQ(c->log, InternalLog{});
    EXPECT_FALSE(c->router);
    EXPECT_EQ(c->dns, (InternalDns{{"1.1.1.1"}, {}}));
}

TEST(JsonConvert, LogLevelAndOutput) {
    using L = InternalLogLevel;
    struct Case {
        std::string log;
        InternalLog expected;
    };
    // A missing level and an unknown one differ: with only an output given the level is Info,
    // while "verbose" or "Info" falls back to Warn. Level names are case-sensitive, so "WARN"
    // gives Warn through that same fallback. For the output only the exact word "console" means
    // the console; "Console" and even an empty string are taken as a file name.
    const Case cases[] = {
        {R"({})", {}},
        {R"({"level": "trace"})", {L::Trace}},
        {R"({"level": "debug", "output": "console"})", {L::Debug}},
        {R"({"level": "info"})", {L::Info}},
        {R"({"level": "error"})", {L::Error}},
        {R"({"level": "warn"})", {L::Warn}},
        {R"({"level": "WARN"})", {L::Warn}},
        {R"({"level": "verbose"})", {L::Warn}},
        {R"({"level": "Info"})", {L::Warn}},
        {R"({"output": "Console"})", {L::Info, InternalLogOutput::File, "Console"}},
        {R"({"output": ""})", {L::Info, InternalLogOutput::File, ""}},
        {R"({"output": "/var/log/v.log"})", {L::Info, InternalLogOutput::File, "/var/log/v.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        auto r = convert(R"({"log": )" + c.log + "}");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->log, c.expected);
    }
}

// One settings value per protocol and what it turns into; nullopt settings means none given.
struct SettingsCase {
    // Chooses the list the entry is placed in. It matters for the expected bytes too, since the
    // same name can have a different message and different defaults in each direction: an empty ws
    // path becomes "/" for an inbound but stays empty for an outbound.
    bool inbound;
    std::string protocol;
    std::optional<std::string> settings;
    std::string expected;  // the encoded message
};

// Each row is wrapped in a document with a single entry, converted, and its settings bytes
// compared. An empty expected string means the record carries no settings at all, as for http or
// direct, where any object given is ignored.
TEST(JsonConvert, EverySettingsObjectBecomesItsMessage) {
    const std::vector<SettingsCase> cases = {
        // ---- inbounds ----
        {true, "http", R"({"anything": 1})", ""},
        {true, "socks", std::nullopt, ""},
        {true, "shadowsocks", R"({"method": "aes-128-gcm", "password": "pw"})",
         bytes<pb::InternalShadowsocksInboundSettings>([](auto& m) {
             m.set_method("aes-128-gcm");
             m.set_password("pw");
         })},
        {true, "shadowsocks", "{}", bytes<pb::InternalShadowsocksInboundSettings>([](auto& m) {
             // The cipher used when none is named; the outbound has the same default. The missing
             // password is no error and simply stays unset.
             m.set_method("chacha20-ietf-poly1305");
         })},
        {true, "trojan", R"({"passwords": ["a", "", "b"]})",
         bytes<pb::InternalTrojanInboundSettings>([](auto& m) {
             // The empty password in the middle is kept, so entries are copied one for one and in
             // order.
             m.add_passwords("a");
             m.add_passwords("");
             m.add_passwords("b");
         })},
        {true, "ws", R"({"path": "/ws"})",
         bytes<pb::InternalWebSocketInboundSettings>([](auto& m) { m.set_path("/ws"); })},
        {true, "ws", R"({"path": ""})",
         bytes<pb::InternalWebSocketInboundSettings>([](auto& m) { m.set_path("/"); })},
        {true, "ws", "{}",
         bytes<pb::InternalWebSocketInboundSettings>([](auto& m) { m.set_path("/"); })},
        {true, "tls", R"({"certificate": "cert.pem", "certificateKey": "/etc/key.pem"})",
         bytes<pb::InternalTlsInboundSettings>([](auto& m) {
             // A relative file name is resolved against the asset folder, while the absolute key
             // path next to it is passed on unchanged.
             m.set_certificate(asset("cert.pem"));
             m.set_certificate_key("/etc/key.pem");
         })},
        {true, "tls", R"({"certificate": "/abs/cert.pem"})",
         bytes<pb::InternalTlsInboundSettings>(
             [](auto& m) { m.set_certificate("/abs/cert.pem"); })},
        {true, "quic", R"({"certificate": "c", "certificateKey": "k", "alpn": ["h3", "x"]})",
         bytes<pb::InternalQuicInboundSettings>([](auto& m) {
             m.set_certificate(asset("c"));
             m.set_certificate_key(asset("k"));
             m.add_alpn("h3");
             m.add_alpn("x");
         })},
        {true, "amux", R"({"actors": ["a", "b"]})",
         bytes<pb::InternalAMuxInboundSettings>([](auto& m) {
             m.add_actors("a");
             m.add_actors("b");
         })},
        // The multiplexer inbound takes no settings it cannot read as an error.
        {true, "amux", std::nullopt, ""},
        {true, "amux", R"({"actors": "a"})", ""},
        // The array form of a record with one key.
        {true, "chain", R"([["x", "y"]])", bytes<pb::InternalChainInboundSettings>([](auto& m) {
             // The outer array stands for the record and its elements for the fields in order, so
             // the first element is the actor list. A flat ["x", "y"] is refused in the failure
             // table below, because a string then stands where the list belongs.
             m.add_actors("x");
             m.add_actors("y");
         })},
        {true, "cat", R"({"address": "127.0.0.1", "port": 7})",
         bytes<pb::InternalCatInboundSettings>([](auto& m) {
             // No network was given, so tcp is filled in. Address and port have no such default
             // for this protocol, and leaving out either is an error.
             m.set_network("tcp");
             m.set_address("127.0.0.1");
             m.set_port(7);
         })},
        {true, "cat", R"({"network": "udp", "address": "h", "port": 65535})",
         bytes<pb::InternalCatInboundSettings>([](auto& m) {
             m.set_network("udp");
             m.set_address("h");
             // The largest value a port can hold; 70000 in the failure table shows the other side
             // of the limit.
             m.set_port(65535);
         })},
        // ---- outbounds ----
        {false, "direct", R"({"ignored": true})", ""},
        {false, "drop", std::nullopt, ""},
        {false, "redirect", R"({"address": "10.0.0.1", "port": 53})",
         bytes<pb::InternalRedirectOutboundSettings>([](auto& m) {
             m.set_address("10.0.0.1");
             m.set_port(53);
         })},
        {false, "socks", R"({"address": "s", "port": 1080, "username": "u", "password": "p"})",
         bytes<pb::InternalSocksOutboundSettings>([](auto& m) {
             m.set_address("s");
             m.set_port(1080);
             m.set_username("u");
             m.set_password("p");
         })},
        {false, "shadowsocks", R"({"address": "s", "port": 8388, "password": "p"})",
         bytes<pb::InternalShadowsocksOutboundSettings>([](auto& m) {
             m.set_address("s");
             m.set_port(8388);
             // The method is filled in here because the row leaves it out, while the username-free
             // settings are otherwise copied as given.
             m.set_method("chacha20-ietf-poly1305");
             m.set_password("p");
         })},
        {false, "shadowsocks", R"({"method": "aes-256-gcm", "prefix": ""})",
         bytes<pb::InternalShadowsocksOutboundSettings>([](auto& m) {
             // Address and port are both absent and the entry still converts, so an outbound
             // without a server of its own is accepted here.
             m.set_method("aes-256-gcm");
             m.set_prefix("");
         })},
        {false, "trojan", R"({"address": "t", "port": 443, "password": "p"})",
         bytes<pb::InternalTrojanOutboundSettings>([](auto& m) {
             m.set_address("t");
             m.set_port(443);
             m.set_password("p");
         })},
        {false, "obfs", "{}",
         bytes<pb::InternalObfsOutboundSettings>([](auto& m) { m.set_method("http"); })},
        {false, "obfs", R"({"method": "tls", "host": "h", "path": "/p"})",
         bytes<pb::InternalObfsOutboundSettings>([](auto& m) {
             m.set_method("tls");
             m.set_host("h");
             m.set_path("/p");
         })},
        {false, "tls", std::nullopt, ""},
        {false, "tls",
         R"({"serverName": "n", "alpn": ["h2", "http/1.1"], "certificate": "ca.pem", "insecure": true})",
         bytes<pb::InternalTlsOutboundSettings>([](auto& m) {
             m.set_server_name("n");
             m.add_alpn("h2");
             m.add_alpn("http/1.1");
             // Only file names are resolved against the asset folder; the server name and the
             // protocol list are copied as they stand.
             m.set_certificate(asset("ca.pem"));
             m.set_insecure(true);
         })},
        {false, "ws", R"({"path": "", "headers": {"Host": "a", "Host": "b"}})",
         bytes<pb::InternalWebSocketOutboundSettings>(
             [](auto& m) { (*m.mutable_headers())["Host"] = "b"; })},
        {false, "websocket", R"({"path": "/w"})",
         bytes<pb::InternalWebSocketOutboundSettings>([](auto& m) { m.set_path("/w"); })},
        {false, "quic", std::nullopt, ""},
        {false, "quic",
         R"({"address": "q", "port": 443, "serverName": "n", "certificate": "/c", "alpn": ["h3"]})",
         bytes<pb::InternalQuicOutboundSettings>([](auto& m) {
             m.set_address("q");
             m.set_port(443);
             m.set_server_name("n");
             m.set_certificate("/c");
             m.add_alpn("h3");
         })},
        {false, "amux", "{}", bytes<pb::InternalAMuxOutboundSettings>([](auto& m) {
             // Without keys the multiplexer gets 8 accepts and a concurrency of 2. An empty object
             // is enough for that, but leaving the settings out altogether is an error for this
             // protocol.
             m.set_max_accepts(8);
             m.set_concurrency(2);
         })},
        {false, "amux",
         R"({"address": "m", "port": 9, "actors": ["t"], "maxAccepts": 0, "concurrency": 4294967295})",
         bytes<pb::InternalAMuxOutboundSettings>([](auto& m) {
             // The explicit maxAccepts of 0 is respected and not replaced by the default 8. The
             // expected message does not set the field, since zero is what an unset number stands
             // for.
             m.set_address("m");
             m.set_port(9);
             m.add_actors("t");
             // The largest 32-bit value passes unchanged; one more would be refused, as the
             // delayBase row of the failure table shows.
             m.set_concurrency(4294967295u);
         })},
        {false, "chain", R"({"actors": ["a", "b"]})",
         bytes<pb::InternalChainOutboundSettings>([](auto& m) {
             m.add_actors("a");
             m.add_actors("b");
         })},
        {false, "tryall", "{}", ""},
        {false, "tryall", R"({"actors": ["a"], "delayBase": 100})",
         bytes<pb::InternalTryAllOutboundSettings>([](auto& m) {
             m.add_actors("a");
             m.set_delay_base(100);
         })},
        {false, "static", "{}",
         bytes<pb::InternalStaticOutboundSettings>([](auto& m) { m.set_method("random"); })},
        {false, "static", R"({"actors": ["a"], "method": "rr"})",
         bytes<pb::InternalStaticOutboundSettings>([](auto& m) {
             // The method is copied as written, without the default "random" that an empty object
             // receives in the row before.
             m.add_actors("a");
             m.set_method("rr");
         })},
        {false, "failover", R"({"actors": ["a", "b"]})",
         bytes<pb::InternalFailOverOutboundSettings>([](auto& m) {
             m.add_actors("a");
             m.add_actors("b");
             // These are the values for keys the document leaves out. Both the health check and
             // the failover are on by default, so a configuration that wants neither has to say
             // so.
             m.set_fail_timeout(4);
             m.set_health_check(true);
             m.set_check_interval(300);
             m.set_failover(true);
             m.set_cache_size(256);
             m.set_cache_timeout(60);
             // No JSON keys: the conf text's probe timings, so that the health check runs.
             m.set_health_check_timeout(4);
             m.set_health_check_delay(200);
             m.set_health_check_active(900);
         })},
        {false, "failover",
         R"({"failTimeout": 1, "healthCheck": false, "checkInterval": 2, "failover": false,
             "fallbackCache": true, "cacheSize": 3, "cacheTimeout": 0})",
         bytes<pb::InternalFailOverOutboundSettings>([](auto& m) {
             // Values given as false or 0 replace the defaults of true and 60, so healthCheck,
             // failover and cacheTimeout do not appear here: unset means the same in the encoded
             // message. A conversion that took 0 for "not given" would fail this row.
             m.set_fail_timeout(1);
             m.set_check_interval(2);
             m.set_fallback_cache(true);
             m.set_cache_size(3);
             // The probe timings are written even though this row turns the health check off, so
             // they do not depend on that switch.
             m.set_health_check_timeout(4);
             m.set_health_check_delay(200);
             m.set_health_check_active(900);
         })},
        {false, "select", R"({"actors": ["a"]})",
         bytes<pb::InternalSelectOutboundSettings>([](auto& m) { m.add_actors("a"); })},
        {false, "plugin", R"({"path": "/bin/p", "args": "-x"})",
         bytes<pb::InternalPluginOutboundSettings>([](auto& m) {
             m.set_path("/bin/p");
             m.set_args("-x");
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol + " " + c.settings.value_or("<none>"));
        // Without settings the key is left out of the document entirely, which is not the same as
        // an empty object: tls accepts both, but many protocols need at least the object.
        const std::string settings = c.settings ? R"(, "settings": )" + *c.settings : "";
        const std::string doc = c.inbound ? R"({"inbounds": [{"protocol": ")" + c.protocol +
                                                R"(", "tag": "T")" + settings + "}]}"
                                          : R"({"outbounds": [{"protocol": ")" + c.protocol +
                                                R"(", "tag": "T")" + settings + "}]}";
        auto r = convert(doc);
        ASSERT_TRUE(r) << r.error().message;
        if (c.inbound) {
            // The count is asserted first, because a dropped entry would make the index below
            // invalid.
            ASSERT_EQ(r->inbounds.size(), 1u);
            EXPECT_EQ(r->inbounds[0].protocol, c.protocol);
            EXPECT_EQ(r->inbounds[0].tag, "T");
            EXPECT_EQ(r->inbounds[0].settings, c.expected);
        } else {
            ASSERT_EQ(r->outbounds.size(), 1u);
            // "websocket" is an alternative outbound name that the conversion turns into "ws";
            // every other protocol in the table keeps its name. The alias does not exist for
            // inbounds, where such an entry is dropped.
            EXPECT_EQ(r->outbounds[0].protocol, c.protocol == "websocket" ? "ws" : c.protocol);
            EXPECT_EQ(r->outbounds[0].tag, "T");
            EXPECT_EQ(r->outbounds[0].settings, c.expected);
        }
    }
}

// Unlike an unknown protocol, which only removes its entry, unusable settings of a known protocol
// make the whole conversion fail. The messages are compared in full, so their wording and
// positions are fixed by this table.
TEST(JsonConvert, SettingsThatCannotBeUsedFailTheConversion) {
    struct Case {
        std::string entry;  // one inbound or outbound
        std::string error;
    };
    // Lines and columns count from the start of the settings value, not of the document. A wrong
    // value is reported at its first character: in {"port": 70000} the number starts at column 10.
    // A missing field is reported at the closing brace, which is column 11 in {"port": 1}.
    const Case cases[] = {
        // No settings where the protocol needs them (absent or null).
        {R"({"outbounds": [{"protocol": "redirect"}]})", "invalid redirect outbound settings"},
        {R"({"outbounds": [{"protocol": "socks", "settings": null}]})",
         "invalid socks outbound settings"},
        {R"({"outbounds": [{"protocol": "shadowsocks"}]})",
         "invalid shadowsocks outbound settings"},
        {R"({"outbounds": [{"protocol": "trojan"}]})", "invalid trojan outbound settings"},
        {R"({"outbounds": [{"protocol": "ws"}]})", "invalid ws outbound settings"},
        {R"({"outbounds": [{"protocol": "websocket"}]})", "invalid ws outbound settings"},
        {R"({"outbounds": [{"protocol": "amux"}]})", "invalid amux outbound settings"},
        {R"({"outbounds": [{"protocol": "chain"}]})", "invalid chain outbound settings"},
        {R"({"outbounds": [{"protocol": "tryall"}]})", "invalid tryall outbound settings"},
        {R"({"outbounds": [{"protocol": "static"}]})", "invalid static outbound settings"},
        {R"({"outbounds": [{"protocol": "failover"}]})", "invalid failover outbound settings"},
        {R"({"outbounds": [{"protocol": "select"}]})", "invalid select outbound settings"},
        {R"({"outbounds": [{"protocol": "plugin"}]})", "invalid plugin outbound settings"},
        {R"({"outbounds": [{"protocol": "obfs"}]})", "invalid obfs outbound settings"},
        {R"({"inbounds": [{"protocol": "chain"}]})", "invalid chain inbound settings"},
        {R"({"inbounds": [{"protocol": "shadowsocks"}]})", "invalid shadowsocks inbound settings"},
        {R"({"inbounds": [{"protocol": "trojan"}]})", "invalid trojan inbound settings"},
        {R"({"inbounds": [{"protocol": "ws"}]})", "invalid ws inbound settings"},
        {R"({"inbounds": [{"protocol": "tls"}]})", "invalid tls inbound settings"},
        {R"({"inbounds": [{"protocol": "quic"}]})", "invalid quic inbound settings"},
        {R"({"inbounds": [{"protocol": "cat"}]})", "invalid cat inbound settings"},
        // Settings that do not read into the protocol's record.
        {R"({"inbounds": [{"protocol": "cat", "settings": {"port": 1}}]})",
         "invalid cat inbound settings: missing field `address` at line 1 column 11"},
        {R"({"inbounds": [{"protocol": "cat", "settings": {"address": "a"}}]})",
         "invalid cat inbound settings: missing field `port` at line 1 column 16"},
        {R"({"inbounds": [{"protocol": "chain", "settings": ["x", "y"]}]})",
         "invalid chain inbound settings: invalid type: string, expected a sequence at line 1 "
         "column 2"},
        {R"({"outbounds": [{"protocol": "socks", "settings": "s:1"}]})",
         "invalid socks outbound settings: invalid type: string, expected struct "
         "SocksOutboundSettings at line 1 column 1"},
        {R"({"outbounds": [{"protocol": "trojan", "settings": {"port": 70000}}]})",
         "invalid trojan outbound settings: invalid value: integer `70000`, expected u16 at "
         "line 1 column 10"},
        {R"({"outbounds": [{"protocol": "tryall", "settings": {"delayBase": 4294967296}}]})",
         "invalid tryall outbound settings: invalid value: integer `4294967296`, expected u32 "
         "at line 1 column 15"},
        {R"({"outbounds": [{"protocol": "tls", "settings": {"insecure": "yes"}}]})",
         "invalid tls outbound settings: invalid type: string, expected a boolean at line 1 "
         "column 14"},
        {R"({"outbounds": [{"protocol": "quic", "settings": 1}]})",
         "invalid quic outbound settings: invalid type: integer `1`, expected struct "
         "QuicOutboundSettings at line 1 column 1"},
        {R"({"outbounds": [{"protocol": "ws", "settings": {"path": "/", "path": "/"}}]})",
         "invalid ws outbound settings: duplicate field `path` at line 1 column 23"},
        {R"({"outbounds": [{"protocol": "ws", "settings": {"headers": {"Host": 1}}}]})",
         "invalid ws outbound settings: invalid type: integer `1`, expected a string at line 1 "
         "column 22"},
        {R"({"outbounds": [{"protocol": "obfs", "settings": []}]})",
         "invalid obfs outbound settings: invalid length 0, expected struct ObfsOutboundSettings "
         "with 3 elements at line 1 column 2"},
        // A failure anywhere fails the whole document, even after good entries.
        {R"({"outbounds": [{"protocol": "direct"}, {"protocol": "static", "settings": {"x": 1} },
             {"protocol": "select"}]})",
         "invalid select outbound settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto r = convert(c.entry);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

// Entries with a protocol the conversion does not support in that list are left out and the others
// keep their order. Names are case-sensitive, so "Direct" is dropped while "direct" stays.
TEST(JsonConvert, InboundAndOutboundLists) {
    auto c = convert(R"({
        "inbounds": [
            {"protocol": "http", "tag": "h", "port": 8080},
            {"protocol": "tun", "tag": "dropped"},
            {"protocol": "websocket", "tag": "dropped", "settings": {}},
            {"protocol": "socks", "address": "0.0.0.0"}
        ],
        "outbounds": [
            {"protocol": "vmess", "tag": "V", "settings": {"address": "v"}},
            {"protocol": "direct", "tag": "D"},
            {"protocol": "Direct", "tag": "dropped too"},
            {"protocol": "drop", "tag": "D"}
        ]})");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->inbounds, (std::vector<InternalInbound>{{"h", "http", "127.0.0.1", 8080, {}},
                                                         {"", "socks", "0.0.0.0", 0, {}}}));
    // The first outbound kept is the default route; tags are not checked here.
    EXPECT_EQ(tags_of(*c), (Tags{"D:direct", "D:drop"}));
}

// An empty router object gives a router without rules and with domain resolving off, in contrast
// to a missing key, which gives no router at all.
TEST(JsonConvert, RouterRules) {
    auto none = convert(R"({"router": {}})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->router, (InternalRouter{{}, false}));

    ::testing::internal::CaptureStdout();
    // The filter "site" in rule C has no file or code and cannot be loaded. The failure is
    // reported on standard output only, so the output is captured around the conversion and
    // checked, and the conversion must still succeed.
    auto c = convert(R"({"router": {"domainResolve": true, "rules": [
        {"target": "A", "domain": ["a"], "domainSuffix": ["b"], "domainKeyword": ["c"]},
        {"target": "B", "ip": ["10.0.0.0/8", "::1"], "geoip": ["cn", "US"],
         "portRange": ["80-90"], "network": ["TCP"], "inboundTag": ["h"]},
        {"target": "C", "external": ["site"], "domain": ["kept.test"]},
        {"target": "D"}]}})");
    const auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(out.rfind("load external rule failed: ", 0), 0u) << out;
    using T = InternalDomainType;
    // The domains of a rule are grouped by kind as exact names, keywords, then suffixes, whatever
    // the order of the keys: rule A lists its suffix before its keyword but gets a, c, b. Each
    // geoip code becomes a lookup in geo.mmdb from the asset folder with its case kept. Rule C
    // keeps its own domain despite the failed filter, and rule D stays although it has no
    // condition.
    const std::vector<InternalRule> rules = {
        {.target_tag = "A", .domains = {{T::Full, "a"}, {T::Plain, "c"}, {T::Domain, "b"}}},
        {.target_tag = "B",
         .ip_cidrs = {"10.0.0.0/8", "::1"},
         .mmdbs = {{asset("geo.mmdb"), "cn"}, {asset("geo.mmdb"), "US"}},
         .port_ranges = {"80-90"},
         .networks = {"TCP"},
         .inbound_tags = {"h"}},
        {.target_tag = "C", .domains = {{T::Full, "kept.test"}}},
        {.target_tag = "D"},
    };
    EXPECT_EQ(c->router, (InternalRouter{rules, true}));
}

TEST(JsonConvert, DnsServersAndHosts) {
    struct Case {
        std::string dns;
        InternalDns expected;
    };
    // An empty server list counts as none given and gets the default server, while a list with
    // entries replaces the default instead of adding to it. Hosts are treated differently: "b" has
    // no addresses and is still kept, with an empty list.
    const Case cases[] = {
        {R"({})", {{"1.1.1.1"}, {}}},
        {R"({"servers": []})", {{"1.1.1.1"}, {}}},
        {R"({"servers": ["8.8.8.8"]})", {{"8.8.8.8"}, {}}},
        {R"({"servers": ["::1", "127.0.0.1"], "hosts": {"a.test": ["1.2.3.4", "::5"], "b": []}})",
         {{"::1", "127.0.0.1"}, {{"a.test", {{"1.2.3.4", "::5"}}}, {"b", {}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dns);
        auto r = convert(R"({"dns": )" + c.dns + "}");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->dns, c.expected);
    }
}

}  // namespace
}  // namespace vintrel::config::json
