#include "temp_dir.h"
#include "win/system_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace velmorastride::win {
namespace {

using velmorastride::testing::ScopedEnv;
using velmorastride::testing::TempDir;

struct PlanRow {
    std::optional<std::uint32_t> before;
    bool enable;
    std::uint32_t after;
    std::optional<std::string_view> notice;
};

TEST(SystemProxyPlan, FlagArithmeticAndNotices) {
    const PlanRow rows[] = {
        {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT, true, 11, std::nullopt},
        {11, false, 9, std::nullopt},
        {PROXY_TYPE_DIRECT, true, 3, std::nullopt},
        {3, true, 3, "homo is already enabled!"},
        {PROXY_TYPE_PROXY, true, 2, "homo is already enabled!"},
        {PROXY_TYPE_DIRECT, false, 1, "homo is already disabled!"},
        {9, false, 9, std::nullopt},  // direct, but not exactly direct
        {std::nullopt, true, PROXY_TYPE_PROXY, std::nullopt},  // query failed: flags count as 0
        {std::nullopt, false, PROXY_TYPE_DIRECT, std::nullopt},
        {PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_PROXY, false, 5, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto plan = plan_system_proxy(row.before, row.enable ? LOCAL_PROXY_SERVER : "", row.enable);
        EXPECT_EQ(plan.setting.flags, row.after) << row.before.value_or(0) << " enable=" << row.enable;
        EXPECT_EQ(plan.setting.server, row.enable ? "127.0.0.1:56784" : "");
        EXPECT_EQ(plan.notice, row.notice) << row.before.value_or(0) << " enable=" << row.enable;
    }
}

TEST(SystemProxy, WritesThroughTheBackendAndReportsSuccessEvenWhenItFails) {
    auto backend = std::make_shared<RecordingBackend>(PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT);
    SystemProxy proxy(backend);
    proxy.enable_system_proxy();
    proxy.enable_system_proxy();
    proxy.disable_system_proxy();
    EXPECT_EQ(backend->writes(), (std::vector<ProxySetting>{{11, "127.0.0.1:56784"}, {11, "127.0.0.1:56784"}, {9, ""}}));

    backend->fail_writes(true);
    EXPECT_TRUE(proxy.set_system_proxy(LOCAL_PROXY_SERVER, true));

    auto unreadable = std::make_shared<RecordingBackend>(std::nullopt);
    SystemProxy blind(unreadable);
    blind.enable_system_proxy();
    EXPECT_EQ(unreadable->writes(), (std::vector<ProxySetting>{{PROXY_TYPE_PROXY, "127.0.0.1:56784"}}));
}

std::string keyfile_value(const std::filesystem::path& file, const char* group, const char* key) {
    GKeyFile* kf = g_key_file_new();
    std::string out = "<missing>";
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* v = g_key_file_get_value(kf, group, key, nullptr)) {
            out = v;
            g_free(v);
        }
    }
    g_key_file_free(kf);
    return out;
}

// GSettings picks its backend once per process, at first use; nothing else in this test program
// uses GSettings, so the keyfile backend set here is the one it gets, with its folder (kept for
// the whole process, as the backend keeps it).
TEST(GSettingsBackend, ManualWithTheLocalProxyThenNone) {
    static TempDir dir;
    ScopedEnv backend_env("GSETTINGS_BACKEND", "keyfile");
    ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
    const auto keyfile = dir.path() / "glib-2.0" / "settings" / "keyfile";

    SystemProxy proxy(std::make_shared<GSettingsBackend>());
    proxy.enable_system_proxy();
    EXPECT_EQ(keyfile_value(keyfile, "system/proxy", "mode"), "'manual'");
    for (const char* group : {"system/proxy/http", "system/proxy/https"}) {
        EXPECT_EQ(keyfile_value(keyfile, group, "host"), "'127.0.0.1'") << group;
        EXPECT_EQ(keyfile_value(keyfile, group, "port"), "56784") << group;
    }
    GSettingsBackend reader;
    EXPECT_EQ(reader.query_flags(), PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY);

    proxy.disable_system_proxy();
    EXPECT_EQ(keyfile_value(keyfile, "system/proxy", "mode"), "'none'");
    EXPECT_EQ(reader.query_flags(), PROXY_TYPE_DIRECT);
}

}  // namespace
}  // namespace velmorastride::win
