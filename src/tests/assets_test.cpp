/*
 * Checks how the table of compressed assets answers requests: which entry a path resolves to, and
 * which content security policy goes out with it. Each test but the last packs its own small table
 * with a helper, then calls serve and compares status, body, type and headers. The service origin
 * ties the tests together, since it comes either from the embedded settings or from the caller and
 * must show up in the policy. The last test looks at the table built into the program instead.
 */
#include "main/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

namespace velmorastride {
namespace {

// A table made the way the build makes it.
class Assets {
public:
    // Packs the content and adds an entry for it. ASSERT_TRUE needs a void function and leaves
    // only this one, so after a failed compression the calling test goes on without the entry.
    void add(std::string path, const std::string& content) {
        // The size goes in as the buffer's capacity and comes back as the number of bytes written,
        // which the later resize cuts the buffer to before the entry is made.
        std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
        auto& packed = buffers_.emplace_back(size);
        ASSERT_TRUE(BrotliEncoderCompress(
            11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
            reinterpret_cast<const std::uint8_t*>(content.data()), &size, packed.data()));
        packed.resize(size);
        auto& p = paths_.emplace_back(std::move(path));
        table_.push_back({p, packed, content.size()});
    }
    AssetTable table(std::optional<std::string> service_origin = std::nullopt) const {
        return AssetTable(table_, std::move(service_origin));
    }

private:
    // A deque does not move its elements when it grows at the end, so an entry that refers to an
    // earlier buffer or path stays valid as more are added. A vector would give no such promise.
    std::deque<std::vector<std::uint8_t>> buffers_;
    std::deque<std::string> paths_;
    std::vector<EmbeddedAsset> table_;
};

TEST(AssetScheme, ServesExactThenHtmlThenIndexFallback) {
    Assets assets;
    assets.add("/index.html", "<index>");
    assets.add("/splashscreen.html", "<splash>");
    assets.add("/static/js/app.js", "let a = 1;");
    assets.add("/中.png", "png");
    const auto table = assets.table();

    struct Case {
        std::string_view request;
        std::string_view body;
        std::string_view mime;
    };
    // The rows cover the lookup order: the exact path, then the path with .html added, then
    // /index.html. A query or fragment is dropped first, a missing leading slash is tolerated, and
    // %E4%B8%AD is decoded to the UTF-8 bytes of 中. A missing script gets the index page too, with
    // the type of the page served and not of the path asked for.
    for (const Case& c : {
             Case{"/static/js/app.js", "let a = 1;", "text/javascript"},
             Case{"/splashscreen.html", "<splash>", "text/html"},
             Case{"/splashscreen", "<splash>", "text/html"},
             Case{"/index.html?x=1#/login", "<index>", "text/html"},
             Case{"/", "<index>", "text/html"},
             Case{"/welcome", "<index>", "text/html"},
             Case{"/static/js/missing.js", "<index>", "text/html"},
             Case{"splashscreen.html", "<splash>", "text/html"},
             Case{"/%E4%B8%AD.png", "png", "image/png"},
         }) {
        const auto r = table.serve(c.request);
        EXPECT_EQ(r.status, 200) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
        EXPECT_EQ(r.mime, c.mime) << c.request;
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
        EXPECT_EQ(r.headers[0].second, content_security_policy(std::nullopt));
    }
}

// The fallback needs /index.html in the table; without it the answer is 404, which still carries
// the policy header.
TEST(AssetScheme, WithoutIndexAnUnknownPathIsNotFound) {
    Assets assets;
    assets.add("/a.js", "a");
    const auto r = assets.table().serve("/b.js");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
}

TEST(AssetScheme, PolicyFramesOnlyTheServiceOriginOfTheEmbeddedSettings) {
    Assets assets;
    assets.add("/index.html", "<index>");
    assets.add("/serverConfig.json", R"({"Title":"x","serviceOrigin":"https://127.0.0.1:8443"})");
    // No origin is passed, so the one in /serverConfig.json ends up in frame-src.
    const auto table = assets.table();
    EXPECT_EQ(
        table.policy(),
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "font-src 'self'; connect-src 'self'; frame-src https://127.0.0.1:8443; object-src 'none'; "
        "base-uri 'self'; form-action 'none'");
    EXPECT_EQ(table.serve("/").headers[0].second, table.policy());

    // Anything but a bare origin cannot widen the policy.
    for (const char* json :
         {R"({"serviceOrigin":"https://a.example; script-src *"})", R"({"serviceOrigin":"*"})",
          R"j({"serviceOrigin":"javascript:alert(1)"})j", R"({"serviceOrigin":5})", "not json"}) {
        // A second directive, a wildcard, another scheme, a number and text that is not JSON all
        // give no origin rather than an exception.
        EXPECT_EQ(service_origin_from_config(json), std::nullopt) << json;
    }
    EXPECT_EQ(service_origin_from_config(R"({"serviceOrigin":"https://www.quennvale.example"})"),
              "https://www.quennvale.example");
    // With no origin, framing is refused altogether.
    EXPECT_NE(content_security_policy(std::nullopt).find("frame-src 'none';"), std::string::npos);
}

TEST(AssetScheme, AGivenServiceOriginReplacesTheEmbeddedOneInSettingsAndPolicy) {
    Assets assets;
    assets.add("/index.html", "<index>");
    assets.add("/serverConfig.json",
               R"({"Title":"Quennvale加速器","serviceOrigin":"https://www.quennvale.example"})");
    const auto table = assets.table("https://127.0.0.1:8443");
    EXPECT_EQ(table.policy(), content_security_policy("https://127.0.0.1:8443"));
    for (const char* request : {"/serverConfig.json", "serverConfig.json?x=1"}) {
        const auto r = table.serve(request);
        EXPECT_EQ(r.status, 200) << request;
        EXPECT_EQ(r.mime, "application/json") << request;
        EXPECT_EQ(r.headers[0].second, table.policy()) << request;
        // Parsed rather than compared as text, so key order and spacing do not matter: the origin
        // is replaced while the title stays.
        const auto settings = nlohmann::json::parse(r.body);
        EXPECT_EQ(settings["serviceOrigin"], "https://127.0.0.1:8443") << request;
        EXPECT_EQ(settings["Title"], "Quennvale加速器") << request;
    }
    EXPECT_EQ(table.serve("/").body, "<index>");
    // Without the file the settings hold the origin alone.
    Assets bare;
    bare.add("/index.html", "<index>");
    EXPECT_EQ(bare.table("http://localhost").serve("/serverConfig.json").body,
              R"({"serviceOrigin":"http://localhost"})");
    // An origin given by the caller is checked when the table is built and throws, whereas a bad
    // one in the embedded settings merely counts as absent.
    for (const char* bad :
         {"https://a.example; script-src *", "https://a.example/path", "file:///etc", ""})
        EXPECT_THROW(assets.table(bad), std::invalid_argument) << bad;
}

TEST(AssetScheme, BuiltInTableHasTheShellPages) {
    const AssetTable table(embedded_assets());
    for (const char* path : {"/index.html", "/splashscreen.html", "/app-icon.png"}) {
        const auto* asset = table.find(path);
        // An assertion, because the next line dereferences the pointer.
        ASSERT_NE(asset, nullptr) << path;
        // Unpacking with the recorded size shows that the stored bytes and that size belong
        // together.
        EXPECT_TRUE(brotli_decompress(asset->brotli, asset->size).has_value()) << path;
    }
}

}  // namespace
}  // namespace velmorastride
