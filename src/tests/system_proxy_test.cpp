#include "system_proxy/system_proxy.h"

#include "system_proxy/desktop_backends.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include <ostream>
#include <tuple>

#include "temp_dir.h"

namespace velmorastride::system_proxy {

// Found by the test framework next to the type, so that failures show the values.
void PrintTo(const GSettingsBackend::Values& v, std::ostream* os) {
    *os << v.mode << " http=" << v.http_host << ":" << v.http_port << " https=" << v.https_host
        << ":" << v.https_port;
}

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
        {9, false, 9, std::nullopt},                           // direct, but not exactly direct
        {std::nullopt, true, PROXY_TYPE_PROXY, std::nullopt},  // query failed: flags count as 0
        {std::nullopt, false, PROXY_TYPE_DIRECT, std::nullopt},
        {PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_PROXY, false, 5, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto plan =
            plan_system_proxy(row.before, row.enable ? LOCAL_PROXY_SERVER : "", row.enable);
        EXPECT_EQ(plan.setting.flags, row.after)
            << row.before.value_or(0) << " enable=" << row.enable;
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
    EXPECT_EQ(backend->writes(), (std::vector<ProxySetting>{
                                     {11, "127.0.0.1:56784"}, {11, "127.0.0.1:56784"}, {9, ""}}));

    backend->fail_writes(true);
    EXPECT_TRUE(proxy.set_system_proxy(LOCAL_PROXY_SERVER, true));

    auto unreadable = std::make_shared<RecordingBackend>(std::nullopt);
    SystemProxy blind(unreadable);
    blind.enable_system_proxy();
    EXPECT_EQ(unreadable->writes(),
              (std::vector<ProxySetting>{{PROXY_TYPE_PROXY, "127.0.0.1:56784"}}));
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
class GSettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir dir;
        static ScopedEnv backend_env("GSETTINGS_BACKEND", "keyfile");
        static ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
        keyfile = dir.path() / "glib-2.0" / "settings" / "keyfile";
    }

    // The user's own setting, written as a settings panel would.
    static void set_user(const GSettingsBackend::Values& v) {
        GSettings* settings = g_settings_new("org.gnome.system.proxy");
        for (auto [child, host, port] : {std::tuple{"http", v.http_host, v.http_port},
                                         std::tuple{"https", v.https_host, v.https_port}}) {
            GSettings* sub = g_settings_get_child(settings, child);
            g_settings_set_string(sub, "host", host.c_str());
            g_settings_set_int(sub, "port", port);
            g_object_unref(sub);
        }
        g_settings_set_string(settings, "mode", v.mode.c_str());
        g_settings_set_string(settings, "autoconfig-url", "http://wpad.test/proxy.pac");
        g_object_unref(settings);
        g_settings_sync();
    }

    // What the settings file holds now, in the same shape.
    static GSettingsBackend::Values stored() {
        auto text = [](const char* group, const char* key) {
            auto v = keyfile_value(keyfile, group, key);
            return v.size() >= 2 && v.front() == '\'' ? v.substr(1, v.size() - 2) : v;
        };
        auto number = [&](const char* group) {
            auto v = keyfile_value(keyfile, group, "port");
            return v == "<missing>" ? 0 : std::stoi(v);
        };
        return {text("system/proxy", "mode"), text("system/proxy/http", "host"),
                number("system/proxy/http"), text("system/proxy/https", "host"),
                number("system/proxy/https")};
    }

    static inline std::filesystem::path keyfile;
};

const GSettingsBackend::Values OURS{"manual", "127.0.0.1", 56784, "127.0.0.1", 56784};

TEST_F(GSettingsTest, ManualWithTheLocalProxyThenNone) {
    set_user({"none", "", 0, "", 0});
    SystemProxy proxy(std::make_shared<GSettingsBackend>());
    proxy.enable_system_proxy();
    EXPECT_EQ(stored(), OURS);
    GSettingsBackend reader;
    EXPECT_EQ(reader.query_flags(), PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY);

    proxy.disable_system_proxy();
    EXPECT_EQ(stored(), (GSettingsBackend::Values{"none", "", 0, "", 0}));
    EXPECT_EQ(reader.query_flags(), PROXY_TYPE_DIRECT);
}

// Connect and disconnect give the user's own setting back: the mode and the four host and port
// keys, also when the proxy was switched on twice (a reconnect) before being switched off.
TEST_F(GSettingsTest, TheUsersOwnSettingComesBackAfterARoundTrip) {
    const GSettingsBackend::Values users[] = {
        {"auto", "", 0, "", 0},
        {"manual", "proxy.corp.test", 3128, "secure.corp.test", 8443},
        {"none", "kept.test", 8080, "", 0},
    };
    for (const auto& user : users) {
        set_user(user);
        SystemProxy proxy(std::make_shared<GSettingsBackend>());
        proxy.enable_system_proxy();
        EXPECT_EQ(stored(), OURS) << user.mode;
        proxy.enable_system_proxy();
        proxy.disable_system_proxy();
        EXPECT_EQ(stored(), user) << user.mode;
        EXPECT_EQ(keyfile_value(keyfile, "system/proxy", "autoconfig-url"),
                  "'http://wpad.test/proxy.pac'");
        // A second switch-off (the stop thread after an engine that ended) changes nothing.
        proxy.disable_system_proxy();
        EXPECT_EQ(stored(), user) << user.mode;
    }
}

// Switching off with nothing remembered (quit while disconnected, or our setting left by a run
// that crashed) removes only our own server.
TEST_F(GSettingsTest, SwitchingOffWithNothingRememberedUndoesOnlyOurServer) {
    SystemProxy proxy(std::make_shared<GSettingsBackend>());
    const GSettingsBackend::Values users[] = {
        {"manual", "proxy.corp.test", 3128, "secure.corp.test", 8443},
        {"auto", "", 0, "", 0},
    };
    for (const auto& user : users) {
        set_user(user);
        proxy.disable_system_proxy();
        EXPECT_EQ(stored(), user) << user.mode;
    }
    set_user(OURS);
    proxy.disable_system_proxy();
    EXPECT_EQ(stored(), (GSettingsBackend::Values{"none", "", 0, "", 0}));
}

// The user's setting is kept outside the process while ours is in force, and only then.
TEST_F(GSettingsTest, TheUsersSettingIsKeptWhileOursIsInForce) {
    const GSettingsBackend::Values user{"auto", "", 0, "", 0};
    set_user(user);
    auto saved = std::make_shared<MemorySavedSetting>();
    SystemProxy proxy(std::make_shared<GSettingsBackend>(saved));
    EXPECT_EQ(saved->load(), std::nullopt);
    proxy.enable_system_proxy();
    ASSERT_TRUE(saved->load());
    const auto kept = nlohmann::json::parse(*saved->load());
    EXPECT_EQ(kept["mode"], "auto");
    EXPECT_EQ(kept["pid"], static_cast<long>(::getpid()));
    proxy.enable_system_proxy();  // a reconnect keeps the user's, not ours
    EXPECT_EQ(nlohmann::json::parse(*saved->load())["mode"], "auto");
    proxy.disable_system_proxy();
    EXPECT_EQ(stored(), user);
    EXPECT_EQ(saved->load(), std::nullopt);
}

// A change the user makes while ours is in force is theirs: switching off (a disconnect, the
// quit) puts the kept setting back only over the keys that still hold ours.
TEST_F(GSettingsTest, AChangeTheUserMadeWhileConnectedSurvivesTheSwitchOff) {
    const GSettingsBackend::Values user{"auto", "kept.test", 8080, "", 0};
    struct Row {
        const char* what;
        GSettingsBackend::Values changed;  // what the user set while connected
        GSettingsBackend::Values after;
    };
    const Row rows[] = {
        {"switched off",
         {"none", "127.0.0.1", 56784, "127.0.0.1", 56784},
         {"none", "kept.test", 8080, "", 0}},
        {"another proxy",
         {"manual", "other.test", 3128, "other.test", 3129},
         {"manual", "other.test", 3128, "other.test", 3129}},
        {"a PAC URL",
         {"auto", "127.0.0.1", 56784, "127.0.0.1", 56784},
         {"auto", "kept.test", 8080, "", 0}},
        {"only https",
         {"manual", "127.0.0.1", 56784, "secure.test", 443},
         {"manual", "kept.test", 8080, "secure.test", 443}},
        {"nothing", OURS, user},
    };
    for (const auto& row : rows) {
        set_user(user);
        auto saved = std::make_shared<MemorySavedSetting>();
        auto backend = std::make_shared<GSettingsBackend>(saved);
        SystemProxy proxy(backend);
        proxy.enable_system_proxy();
        ASSERT_EQ(stored(), OURS) << row.what;
        set_user(row.changed);
        proxy.disable_system_proxy();
        EXPECT_EQ(stored(), row.after) << row.what;
        EXPECT_EQ(saved->load(), std::nullopt) << row.what;
        EXPECT_FALSE(backend->own_switch_on_in_force()) << row.what;
        // Nothing is held back for a later switch-off (the quit after a disconnect).
        proxy.disable_system_proxy();
        EXPECT_EQ(stored(), row.after) << row.what;
    }
}

// A copy that switches on over another copy's setting keeps nothing: its switch-on is not the one
// in force, and an unasked end of its engine leaves the other's proxy on.
TEST_F(GSettingsTest, ASwitchOnOverAnotherCopysSettingIsNotOursToUndo) {
    set_user({"none", "", 0, "", 0});
    auto first = std::make_shared<GSettingsBackend>();
    SystemProxy first_proxy(first);
    first_proxy.enable_system_proxy();
    EXPECT_TRUE(first->own_switch_on_in_force());

    auto second = std::make_shared<GSettingsBackend>();
    SystemProxy second_proxy(second);
    second_proxy.enable_system_proxy();
    EXPECT_FALSE(second->own_switch_on_in_force());
    second_proxy.disable_own_system_proxy();
    EXPECT_EQ(stored(), OURS);

    first_proxy.disable_own_system_proxy();
    EXPECT_EQ(stored(), (GSettingsBackend::Values{"none", "", 0, "", 0}));
}

struct RecoverRow {
    const char* what;
    GSettingsBackend::Values before;
    std::optional<std::string> saved;  // the kept text, {pid} standing for the saving process
    bool saver_runs;
    GSettingsBackend::Values after;
    Repair repair;
    bool file_left;
};

// At start-up, a run that was killed while connected is put right: from the kept setting, or to
// none without one. A copy that is still connected keeps its setting and its file.
TEST_F(GSettingsTest, StartUpPutsRightOurSettingLeftByARunThatIsGone) {
    const GSettingsBackend::Values none{"none", "", 0, "", 0};
    const GSettingsBackend::Values corp{"manual", "proxy.corp.test", 3128, "", 0};
    const std::string kept_auto =
        R"({"pid": 4242, "mode": "auto", "http": {"host": "", "port": 0},)"
        R"( "https": {"host": "", "port": 0}})";
    const std::string kept_manual =
        R"({"pid": 4242, "mode": "manual", "http": {"host": "127.0.0.8", "port": 3128},)"
        R"( "https": {"host": "127.0.0.8", "port": 3129}})";
    const RecoverRow rows[] = {
        {"killed, user had auto",
         OURS,
         kept_auto,
         false,
         {"auto", "", 0, "", 0},
         Repair::PutBack,
         false},
        {"killed, nothing kept", OURS, std::nullopt, false, none, Repair::SwitchedOff, false},
        {"kept file cut short", OURS, R"({"pid": 4242, "mo)", false, none, Repair::SwitchedOff,
         false},
        // Switched to none (or auto) while connected: the hosts still ours get the user's back,
        // so that manual later points at the user's proxy, not at a dead port.
        {"killed after the user chose none",
         {"none", "127.0.0.1", 56784, "127.0.0.1", 56784},
         kept_manual,
         false,
         {"none", "127.0.0.8", 3128, "127.0.0.8", 3129},
         Repair::PutBack,
         false},
        {"killed after the user set auto and an http proxy",
         {"auto", "other.test", 8080, "127.0.0.1", 56784},
         kept_manual,
         false,
         {"auto", "other.test", 8080, "127.0.0.8", 3129},
         Repair::PutBack,
         false},
        {"nothing kept, our hosts under none",
         {"none", "127.0.0.1", 56784, "127.0.0.1", 56784},
         std::nullopt,
         false,
         none,
         Repair::SwitchedOff,
         false},
        {"nothing kept, our http host under auto",
         {"auto", "127.0.0.1", 56784, "", 0},
         std::nullopt,
         false,
         {"auto", "", 0, "", 0},
         Repair::SwitchedOff,
         false},
        {"another copy is connected", OURS, kept_auto, true, OURS, Repair::Nothing, true},
        {"the user has set a proxy since", corp, kept_auto, false, corp, Repair::Nothing, false},
        {"nothing to do", none, std::nullopt, false, none, Repair::Nothing, false},
    };
    for (const auto& row : rows) {
        set_user(row.before);
        auto saved = std::make_shared<MemorySavedSetting>();
        if (row.saved) {
            ASSERT_TRUE(saved->save(*row.saved));
        }
        std::vector<long> asked;
        GSettingsBackend backend(saved, [&](long pid) {
            asked.push_back(pid);
            return row.saver_runs;
        });
        const auto report = backend.recover();
        ASSERT_TRUE(report) << row.what << ": " << report.error();
        EXPECT_EQ(report->repair, row.repair) << row.what;
        EXPECT_EQ(stored(), row.after) << row.what;
        EXPECT_EQ(saved->load().has_value(), row.file_left) << row.what;
        if (row.saved == kept_auto) {
            EXPECT_EQ(asked, std::vector<long>{4242}) << row.what;
        }
        if (row.repair != Repair::Nothing) {
            EXPECT_NE(report->detail.find("127.0.0.1:56784 -> "), std::string::npos)
                << row.what << ": " << report->detail;
        }
    }
}

TEST(GSettingsBackendCopies, OnlyAnotherProcessOfThisProgramCounts) {
    EXPECT_FALSE(GSettingsBackend::is_running_copy(::getpid()));
    EXPECT_FALSE(GSettingsBackend::is_running_copy(0));
    EXPECT_FALSE(GSettingsBackend::is_running_copy(1));  // init, another program
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_TRUE(GSettingsBackend::is_running_copy(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(GSettingsBackend::is_running_copy(child));
}

}  // namespace
}  // namespace velmorastride::system_proxy
