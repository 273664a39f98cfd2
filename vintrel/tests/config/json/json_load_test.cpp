/*
 * Checks how a config gets from text to a loaded object and back out as a JSON dump. One test
 * sends small documents through both entry points, by file and by string, and compares what each
 * does when JSON reading or the conversion after it fails. The other loads one large document from
 * a file and compares its dump with a full expected value. Inputs for the file route are first
 * written to disk through the fixture, and each result is asserted before it is dereferenced.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "../config_test_util.h"
#include "config/config.h"
#include "config/dump.h"

namespace vintrel::config {
namespace {

using namespace vintrel::config::testing;

class JsonConfigLoad : public TempDirTest {};

TEST_F(JsonConfigLoad, FilesAndTexts) {
    const std::string json =
        R"({"log": {"level": "debug"}, "outbounds": [{"protocol": "direct"}]})";
    auto file = config_from_file(write("engine.json", json));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->log->level, InternalLogLevel::Debug);
    // The outbound has no tag, so nothing stands before the colon: an empty tag plus protocol
    // "direct" gives ":direct".
    EXPECT_EQ(tags_of(*file), (Tags{":direct"}));

    // A JSON file must be UTF-8; a conversion error is returned as it is.
    auto latin1 = config_from_file(write("latin1.json", "{\"log\": {\"level\": \"d\xe9\"}}"));
    // Byte 0xE9 opens a three-byte UTF-8 sequence, but a closing quote follows it instead of a
    // continuation byte, so the text is invalid.
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().message, "stream did not contain valid UTF-8");
    auto socks = config_from_file(write("socks.json", R"({"outbounds": [{"protocol": "socks"}]})"));
    ASSERT_FALSE(socks);
    // The document is well-formed JSON, but a socks outbound without settings can't be converted.
    // Loaded from a .json file, that error reaches the caller with no second attempt as conf text.
    EXPECT_EQ(socks.error().message, "invalid socks outbound settings");
    auto missing = config_from_file((dir_ / "missing.json").string());
    ASSERT_FALSE(missing);
    // Nothing was written under this name. The test pins the error kind and leaves the message
    // text open.
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    // A text is JSON first, and conf text whenever JSON fails, at either stage.
    auto text = config_from_string(json);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *file);
    auto conf = config_from_string("[General]\nloglevel = trace\n");
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->log->level, InternalLogLevel::Trace);
    EXPECT_TRUE(conf->router);  // the conf reader always has a router section
    auto not_converted = config_from_string(R"({"outbounds": [{"protocol": "socks"}]})");
    ASSERT_TRUE(not_converted);
    // The same socks text that failed as a file succeeds here: conversion fails, the conf reader
    // takes over, and its result equals that of an empty text. The socks error is therefore not
    // reported to the caller.
    EXPECT_EQ(*not_converted, *conf::conf_from_string(""));
    auto empty = config_from_string("");
    ASSERT_TRUE(empty);
    // Empty input is not valid JSON either, so it takes the same route and yields the conf
    // reader's defaults.
    EXPECT_EQ(*empty, *conf::conf_from_string(""));
}

// One document with every section, read and printed by the dump the runner's --dump prints.
TEST_F(JsonConfigLoad, RichDocumentDumps) {
    const std::string doc = R"({
      "log": {"level": "trace", "output": "console"},
      "inbounds": [
        {"protocol": "http", "tag": "http-in", "address": "127.0.0.1", "port": 1087},
        {"protocol": "trojan", "tag": "tr-in", "settings": {"passwords": ["secret-one"]}},
        {"protocol": "chain", "tag": "chain-in", "address": "0.0.0.0", "port": 4433,
         "settings": {"actors": ["tls-in", "tr-in"]}},
        {"protocol": "tls", "tag": "tls-in",
         "settings": {"certificate": "/etc/c.pem", "certificateKey": "/etc/k.pem"}}
      ],
      "outbounds": [
        {"protocol": "chain", "tag": "Proxy", "settings": {"actors": ["tls", "trojan"]}},
        {"protocol": "tls", "tag": "tls", "settings": {"serverName": "node.test"}},
        {"protocol": "trojan", "tag": "trojan",
         "settings": {"address": "node.test", "port": 443, "password": "secret-two"}},
        {"protocol": "direct", "tag": "Direct"}
      ],
      "router": {"domainResolve": true,
                 "rules": [{"target": "Direct", "domainSuffix": ["lan"], "ip": ["10.0.0.0/8"]}]},
      "dns": {"servers": ["127.0.0.53"], "hosts": {"node.test": ["127.0.0.1"]}}
    })";
    auto c = config_from_file(write("rich.json", doc));
    ASSERT_TRUE(c) << c.error().message;
    const auto dumped = dump_config_json(*c);
    // Both passwords in the input begin with "secret-", so one search of the raw dump covers the
    // inbound and the outbound one.
    EXPECT_EQ(dumped.find("secret-"), std::string::npos);
    const auto expected = nlohmann::json::parse(R"({
      "inbounds": [
        {"tag": "http-in", "protocol": "http", "address": "127.0.0.1", "port": 1087, "settings": {}},
        {"tag": "tr-in", "protocol": "trojan", "address": "127.0.0.1", "port": 0,
         "settings": {"passwords": ["<redacted>"]}},
        {"tag": "chain-in", "protocol": "chain", "address": "0.0.0.0", "port": 4433,
         "settings": {"actors": ["tls-in", "tr-in"]}},
        {"tag": "tls-in", "protocol": "tls", "address": "127.0.0.1", "port": 0,
         "settings": {"certificate": "/etc/c.pem", "certificate_key": "/etc/k.pem"}}
      ],
      "outbounds": [
        {"tag": "Proxy", "protocol": "chain", "settings": {"actors": ["tls", "trojan"]}},
        {"tag": "tls", "protocol": "tls",
         "settings": {"server_name": "node.test", "alpn": [], "certificate": "", "insecure": false}},
        {"tag": "trojan", "protocol": "trojan",
         "settings": {"address": "node.test", "port": 443, "password": "<redacted>"}},
        {"tag": "Direct", "protocol": "direct", "settings": {}}
      ],
      "log": {"level": "trace", "output": "console", "output_file": ""},
      "router": {"domain_resolve": true, "rules": [
        {"target_tag": "Direct", "domains": [{"type": "domain", "value": "lan"}],
         "ip_cidrs": ["10.0.0.0/8"], "mmdbs": [], "port_ranges": [], "networks": [],
         "inbound_tags": []}]},
      "dns": {"servers": ["127.0.0.53"], "hosts": {"node.test": ["127.0.0.1"]}}
    })");
    // Comparing parsed values ignores whitespace and key order, while the order of array elements
    // still counts.
    EXPECT_EQ(nlohmann::json::parse(dumped), expected) << dumped;
}

}  // namespace
}  // namespace vintrel::config
