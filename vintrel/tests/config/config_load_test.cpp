/*
 * Loads configuration text through config_from_file and config_from_string and compares the
 * resulting records with expected ones. The file tests write their input into a temporary folder
 * first, so file name, file kind and size can be varied apart from the content. A good load is
 * checked field by field or by decoding the settings bytes of an outbound, a refused one mostly by
 * its exact message. The dump test goes one step further and parses the printed JSON back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include <sys/stat.h>

#include "common/regular_file.h"
#include "config/config.h"
#include "config/convert_common.h"
#include "config/dump.h"
#include "config_test_util.h"

namespace vintrel::config {
namespace {

namespace fs = std::filesystem;
using namespace vintrel::config::testing;

// The desktop client's template filled with a node line, byte for byte as the client writes it.
std::string client_conf(const std::string& proxy_line) {
    // The uneven spacing is part of the input: section headers and keys are indented, the port and
    // proxy lines end in a space. The text ends without a newline, so a caller that appends more
    // must begin with one, as the dump test does.
    return "[General]\n loglevel = trace\n dns-server = 223.5.5.5, 114.114.114.114\n "
           "routing-domain-resolve = true\n"
           " interface = 127.0.0.1\n port = 56784 \n [Proxy]\n Direct = direct\n Proxy = " +
           proxy_line + " \n [Rule]\n FINAL, Proxy";
}

class ConfigLoad : public TempDirTest {};

TEST_F(ConfigLoad, ExtensionPicksTheReader) {
    const std::string ok = "[General]\nloglevel = debug\n";
    const std::string wrong_ext = "config files use extension .json or .conf";
    struct Case {
        std::string name;
        std::string error;  // empty: loads as conf text
    };
    // Only the last extension of the last path component counts, and its case matters:
    // dir.json/engine.conf loads, engine.JSON does not. A bare ".conf" is refused because
    // std::filesystem treats a leading dot as part of the name, which leaves no extension.
    const Case cases[] = {
        {"engine.conf", ""},
        {"a.b.conf", ""},
        {"dir.json/engine.conf", ""},
        {"x.yaml", wrong_ext},
        {"engine.JSON", wrong_ext},
        {"engine.Conf", wrong_ext},
        {"engine", wrong_ext},
        {".conf", wrong_ext},
        {"engine.conf.bak", wrong_ext},
        // JSON text is never retried as conf text.
        {"x.json",
         "deserialize json config failed: syntax error while parsing value - invalid literal at "
         "line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = config_from_file(write(c.name, ok));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->log->level, InternalLogLevel::Debug);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // The extension is judged first: a missing .yaml file is not opened.
    EXPECT_EQ(config_from_file((dir_ / "missing.yaml").string()).error().message, wrong_ext);
    // This name passes the extension check, so the failure comes from opening the file and carries
    // the NotFound kind.
    auto missing = config_from_file((dir_ / "missing.conf").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    fs::create_directories(dir_ / "d.conf");  // opens, but reading a folder fails
    EXPECT_FALSE(config_from_file((dir_ / "d.conf").string()));
}

TEST_F(ConfigLoad, OnlyARegularFileOfAtMost16MiBIsRead) {
    const std::string ok = "[General]\nloglevel = debug\n";
    // A link to a regular file is read like the file.
    const auto real = write("real.conf", ok);
    fs::create_symlink(real, dir_ / "link.conf");
    auto linked = config_from_file((dir_ / "link.conf").string());
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(linked->log->level, InternalLogLevel::Debug);

    // A FIFO without a writer, an endless device, a folder: refused at once, nothing read.
    const auto fifo = (dir_ / "fifo.conf").string();
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened
    // it that way would hang the test here rather than fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero.json");
    fs::create_directories(dir_ / "d.json");
    // All three names have an accepted extension, so the refusal can only come from the kind of
    // file. The message quotes the path as it was passed in, for zero.json the link and not its
    // target.
    for (const auto& name : {"fifo.conf", "zero.json", "d.json"}) {
        const auto path = (dir_ / name).string();
        auto r = config_from_file(path);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message, path + " is not a regular file");
    }

    // 16 MiB is the most a configuration file may hold.
    const auto at_cap = write("at-cap.conf", ok);
    // Growing the file fills it with zero bytes. It is read with read_regular_file instead of the
    // configuration loader, so that only the size limit is tested and not how the padding parses.
    fs::resize_file(at_cap, common::kMaxRegularFileSize);
    auto whole = common::read_regular_file(at_cap);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->size(), common::kMaxRegularFileSize);
    const auto past = write("past.json", "{}");
    // One byte past the limit is enough to be refused, and the size error comes back although the
    // file starts with valid JSON.
    fs::resize_file(past, common::kMaxRegularFileSize + 1);
    auto r = config_from_file(past);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, past + " is larger than 16 MiB");
}

// The conf reader drops lines it cannot use instead of failing, so noise leaves just the defaults:
// a router without rules and the single DNS server 1.1.1.1. The seed is fixed and the generator's
// sequence is set by the C++ standard, so each run loads the same bytes.
TEST_F(ConfigLoad, RandomBytesLoadAsAnEmptyConfiguration) {
    std::mt19937 gen(12345);
    std::string bytes(64 * 1024, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
    auto r = config_from_file(write("random.conf", bytes));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->inbounds.empty());
    EXPECT_TRUE(r->outbounds.empty());
    EXPECT_EQ(r->log, InternalLog{});
    EXPECT_TRUE(r->router->rules.empty());
    EXPECT_EQ(r->dns->servers, (Tags{"1.1.1.1"}));
}

TEST_F(ConfigLoad, ClientTemplate) {
    auto r = config_from_file(
        write("vpn_conf.conf", client_conf("trojan, node.test, 443 , password=pw, sni=node.test")));
    ASSERT_TRUE(r) << r.error().message;
    const auto& c = *r;
    EXPECT_EQ(c.log, (InternalLog{InternalLogLevel::Trace}));
    ASSERT_EQ(c.inbounds.size(), 1u);
    EXPECT_EQ(c.inbounds[0], (InternalInbound{"http", "http", "127.0.0.1", 56784, {}}));
    // One trojan line becomes three outbounds: a chain under the user's name and the tls and
    // trojan parts it refers to. Proxy stands ahead of Direct although the text lists Direct
    // first, which fits the FINAL line; that line adds no rule, as the empty rule list below
    // shows.
    EXPECT_EQ(tags_of(c), (Tags{"Proxy:chain", "Direct:direct", "Proxy_tls_xxx:tls",
                                "Proxy_trojan_xxx:trojan"}));
    EXPECT_EQ(list(settings_of<settings::InternalChainOutboundSettings>(c, "Proxy").actors()),
              (Tags{"Proxy_tls_xxx", "Proxy_trojan_xxx"}));
    EXPECT_TRUE(outbound(c, "Direct").settings.empty());
    // The sni parameter ends up in the tls part, while address, port and password go to the trojan
    // part.
    const auto tls = settings_of<settings::InternalTlsOutboundSettings>(c, "Proxy_tls_xxx");
    EXPECT_EQ(tls.server_name(), "node.test");
    EXPECT_EQ(tls.alpn_size(), 0);
    EXPECT_EQ(tls.certificate(), "");
    EXPECT_FALSE(tls.insecure());
    const auto tr = settings_of<settings::InternalTrojanOutboundSettings>(c, "Proxy_trojan_xxx");
    EXPECT_EQ(tr.address(), "node.test");
    EXPECT_EQ(tr.port(), 443u);
    EXPECT_EQ(tr.password(), "pw");
    EXPECT_EQ(c.router, (InternalRouter{{}, true}));
    EXPECT_EQ(c.dns, (InternalDns{{"223.5.5.5", "114.114.114.114"}, {}}));

    // The same text given directly reads the same.
    auto text =
        config_from_string(client_conf("trojan, node.test, 443 , password=pw, sni=node.test"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c);
}

TEST_F(ConfigLoad, DumpShowsDecodedSettingsWithoutSecrets) {
    auto c = config_from_string(
        client_conf("trojan, node.test, 443 , password=s3cret-pw, sni=node.test") +
        "\n[Proxy]\nV = vmess, h, 1, username=b831381d-6324-4d53-ad4f-8cda48b30811\n");
    ASSERT_TRUE(c);
    const auto text = dump_config_json(*c);
    // Both secrets are searched for in the raw text before it is parsed, so a leak under any key
    // would be found, not just one in the password field.
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(text.find("b831381d"), std::string::npos);
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["inbounds"][0]["protocol"], "http");
    EXPECT_EQ(j["inbounds"][0]["address"], "127.0.0.1");
    EXPECT_EQ(j["inbounds"][0]["port"], 56784);
    EXPECT_EQ(j["outbounds"][0]["tag"], "Proxy");
    EXPECT_EQ(j["outbounds"][0]["settings"]["actors"],
              (nlohmann::json{"Proxy_tls_xxx", "Proxy_trojan_xxx"}));
    // Direct has no settings bytes, yet the dump prints an empty object for it rather than null or
    // an error.
    EXPECT_EQ(j["outbounds"][1]["settings"], nlohmann::json::object());
    EXPECT_EQ(j["outbounds"][2]["settings"]["server_name"], "node.test");
    EXPECT_EQ(j["outbounds"][2]["settings"]["insecure"], false);
    const auto& trojan = j["outbounds"][3]["settings"];
    EXPECT_EQ(trojan["address"], "node.test");
    EXPECT_EQ(trojan["port"], 443);
    EXPECT_EQ(trojan["password"], "<redacted>");
    EXPECT_EQ(j["router"]["domain_resolve"], true);
    EXPECT_EQ(j["router"]["rules"], nlohmann::json::array());
    EXPECT_EQ(j["dns"]["servers"], (nlohmann::json{"223.5.5.5", "114.114.114.114"}));
    EXPECT_EQ(j["log"]["level"], "trace");

    // Settings that do not decode are reported, not printed.
    InternalConfig broken;
    // The bytes announce a five-byte field and then end, so protobuf cannot parse them. The rest
    // of this configuration is left unset, which is why dns is printed as null below.
    broken.outbounds.push_back({"T", "trojan", "\x0a\x05"});
    const auto b = nlohmann::json::parse(dump_config_json(broken));
    EXPECT_TRUE(b["outbounds"][0].contains("settings_error"));
    EXPECT_TRUE(b["dns"].is_null());
}

}  // namespace
}  // namespace vintrel::config
