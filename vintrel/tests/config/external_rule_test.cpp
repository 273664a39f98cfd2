/*
 * Tests how an external filter such as "site:FILE:CODE" or "mmdb:FILE:CODE" is parsed and what it
 * adds to a rule. The fixture serializes a small domain list into a temporary file; the tests load
 * it whole, cut short or replaced by bad bytes, and compare the rule and the returned error.
 * Messages on standard output are part of the checked behaviour, so they are captured around the
 * calls. The parsing tests need no list file and compare paths built from the asset folder.
 */
#include "config/external_rule.h"

#include <gtest/gtest.h>

#include "config/internal/site.pb.h"
#include "config/text.h"
#include "config_test_util.h"
#include "option/option.h"

namespace vintrel::config {
namespace {

using internal::SiteDomain;
using internal::SiteGroup;
using internal::SiteGroupList;

// Takes the type as an int so that a caller can store a number the enum does not define, as the
// fixture does with 9.
void add_domain(SiteGroup& g, int type, const std::string& value) {
    auto* d = g.add_domains();
    d->set_type(static_cast<SiteDomain::Type>(type));
    d->set_value(value);
}

// A small domain list written by the test: CN (plain, regex, domain, full, an unknown type),
// GOOGLE, then CN again (which must be ignored).
class ConfigExternalRule : public testing::TempDirTest {
protected:
    // The base SetUp must run first, since write() needs the folder it creates. The serialized
    // bytes are kept beside the file path so that tests can derive damaged files from them.
    void SetUp() override {
        TempDirTest::SetUp();
        SiteGroupList list;
        auto* cn = list.add_entry();
        cn->set_code("CN");
        add_domain(*cn, SiteDomain::Plain, "baidu");
        add_domain(*cn, SiteDomain::Regex, "^.*\\.cn$");
        add_domain(*cn, SiteDomain::Domain, "qq.com");
        add_domain(*cn, SiteDomain::Full, "www.gov.cn");
        add_domain(*cn, 9, "future-type.cn");
        // The attribute has no effect on the result: baidu is still expected in the rule like an
        // entry without one.
        auto* attr = cn->mutable_domains(0)->add_attributes();
        attr->set_key("ads");
        attr->set_bool_value(true);
        auto* g = list.add_entry();
        g->set_code("GOOGLE");
        add_domain(*g, SiteDomain::Domain, "google.com");
        auto* again = list.add_entry();
        again->set_code("CN");
        add_domain(*again, SiteDomain::Full, "second.cn");
        bytes_ = list.SerializeAsString();
        site_ = write("site.dat", bytes_);
    }
    std::string bytes_;
    std::string site_;
};

// Group codes match regardless of case, so both spellings find CN. The entry already in the rule
// shows that loading appends and does not replace. Of CN's five entries three arrive, because the
// regex and the unknown type are skipped, and second.cn from the repeated group stays out.
TEST_F(ConfigExternalRule, SiteGroupIsAddedOnce) {
    for (const char* code : {"cn", "CN"}) {
        SCOPED_TRACE(code);
        InternalRule rule;
        rule.domains.push_back({InternalDomainType::Full, "already.there"});
        ::testing::internal::CaptureStdout();
        auto r = add_external_rule(rule, std::string("site:") + site_ + ":" + code);
        // The capture is ended before the assertion, so a failure there cannot leave standard
        // output redirected for later tests.
        const auto out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(rule.domains,
                  (std::vector<InternalDomain>{{InternalDomainType::Full, "already.there"},
                                               {InternalDomainType::Plain, "baidu"},
                                               {InternalDomainType::Domain, "qq.com"},
                                               {InternalDomainType::Full, "www.gov.cn"}}));
        // The message repeats the code as the filter wrote it, [cn] or [CN], not as the list
        // stores it.
        EXPECT_EQ(out, "loaded 4 domain rules from [" + site_ + "] for tag [" + code + "]\n");
    }
}

TEST_F(ConfigExternalRule, NoMatchingGroupAddsNothingSilently) {
    InternalRule rule;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(add_external_rule(rule, "site:" + site_ + ":nope"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(rule.domains.empty());
}

TEST_F(ConfigExternalRule, BrokenFilesAreErrors) {
    std::string huge_length = "\x0a\x80\x80\x80\x80\x80\x80\x01";  // 2^42 bytes announced
    struct Case {
        std::string name;
        std::string content;
        std::string message_part;
    };
    // Each file breaks at a different step: an entry longer than what is left, a huge length with
    // nothing behind it, a length cut in the middle, and a complete entry whose content is not a
    // valid group.
    const Case cases[] = {
        {"truncated.dat", bytes_.substr(0, bytes_.size() - 3), "runs past the end"},
        {"huge.dat", huge_length, "runs past the end"},
        {"cut-varint.dat", "\x0a\x80", "length"},
        {"garbage.dat", "\x0a\x04\xff\xff\xff\xff", "SiteGroup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InternalRule rule;
        // No group is called zz, so the reader cannot finish early on a match and has to go on
        // until it meets the damage.
        auto r = add_external_rule(rule, "site:" + write(c.name, c.content) + ":zz");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    }
    InternalRule rule;
    auto missing = add_external_rule(rule, "site:" + (dir_ / "missing.dat").string() + ":cn");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

// The conversion reports a failed source on standard output and keeps the rule.
TEST_F(ConfigExternalRule, ConversionReportsFailureOnStdout) {
    const auto path = write("bad.dat", bytes_.substr(0, 5));
    ::testing::internal::CaptureStdout();
    // The first filter names a file cut to five bytes, the second has no colon and fails before
    // any file is involved. Both failures are printed while the load itself succeeds.
    const auto c = testing::load_conf("[Rule]\nEXTERNAL, site:" + path +
                                      ":cn, Proxy\nEXTERNAL, site, Proxy\n");
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("load external rule failed: ", 0), 0u) << out;
    // The leading newline in the searched text makes sure the second report starts on a line of
    // its own.
    EXPECT_NE(
        out.find(
            "\nload external rule failed: load site rule failed: invalid external rule: site\n"),
        std::string::npos)
        << out;
    ASSERT_EQ(c.router->rules.size(), 2u);
    EXPECT_EQ(c.router->rules[0].target_tag, "Proxy");
}

TEST(ConfigExternalRuleParse, Filters) {
    const auto& asset = option::asset_location();
    struct Case {
        const char* filter;
        std::optional<InternalRule> rule;  // nullopt: fails with `error`
        const char* error;
    };
    // A filter without a file part uses geo.mmdb; relative names are joined to the asset folder,
    // absolute ones are kept. An unknown kind such as geoip succeeds and leaves the rule as it
    // was. "sitecn" still counts as a site filter and then fails for lack of parts, and the extra
    // colon in "C:\geo.mmdb" gives one part too many.
    const Case cases[] = {
        {"mmdb:cn", InternalRule{.mmdbs = {{join_asset_path(asset, "geo.mmdb"), "cn"}}}, ""},
        {"mmdb:/data/g.mmdb:CN", InternalRule{.mmdbs = {{"/data/g.mmdb", "CN"}}}, ""},
        {"mmdb:rel.mmdb:CN", InternalRule{.mmdbs = {{join_asset_path(asset, "rel.mmdb"), "CN"}}},
         ""},
        {"geoip:cn", InternalRule{}, ""},
        {"xy", InternalRule{}, ""},
        {"mmdb", std::nullopt, "load mmdb rule failed: invalid external rule: mmdb"},
        {"mmdb:C:\\geo.mmdb:cn", std::nullopt,
         "load mmdb rule failed: invalid external rule: mmdb:C:\\geo.mmdb:cn"},
        {"sitecn", std::nullopt, "load site rule failed: invalid external rule: sitecn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        InternalRule rule;
        auto r = add_external_rule(rule, c.filter);
        if (c.rule) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(rule, *c.rule);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // The second argument is the default file; here the filter names its own, so lists.dat is used
    // instead.
    auto rel = parse_external_rule("site:lists.dat:cn", "site.dat");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->file, join_asset_path(asset, "lists.dat"));
    EXPECT_EQ(rel->code, "cn");
}

}  // namespace
}  // namespace vintrel::config
