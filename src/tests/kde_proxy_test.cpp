// KDE Plasma's proxy setting, read back and changed "by the user" with KDE's own tools
// (kreadconfig5, kwriteconfig5) in a config home of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include "system_proxy/desktop_backends.h"
#include "temp_dir.h"

namespace velmorastride::system_proxy {
namespace {

using velmorastride::testing::read_file;
using velmorastride::testing::ScopedEnv;
using velmorastride::testing::TempDir;
using velmorastride::testing::write_file;

// The three keys as KDE reads them.
struct Kde {
    std::string type, http, https;
    bool operator==(const Kde&) const = default;
};

void PrintTo(const Kde& k, std::ostream* os) {
    *os << "ProxyType=" << k.type << " httpProxy=" << k.http << " httpsProxy=" << k.https;
}

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class KioslavercTest : public ::testing::Test {
protected:
    std::string run(const std::string& tool_args) {
        // No session bus for the tools: they only read and write the file.
        const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME=" +
                                    shell_quoted(home.path().string()) + " " + tool_args +
                                    " 2>/dev/null";
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return "<no tool>";
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        EXPECT_EQ(::pclose(pipe), 0) << command;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string read(const char* key) {
        return run(std::string("kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key ") +
                   key);
    }
    Kde stored() { return {read("ProxyType"), read("httpProxy"), read("httpsProxy")}; }
    // As Plasma's settings page would; an empty value removes the key.
    void set_user(const Kde& k) {
        for (auto [key, value] : {std::pair{"ProxyType", k.type}, std::pair{"httpProxy", k.http},
                                  std::pair{"httpsProxy", k.https}}) {
            run(std::string("kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ") +
                key + (value.empty() ? " --delete" : " " + shell_quoted(value)));
        }
    }
    std::shared_ptr<KioslavercBackend> backend(std::shared_ptr<SavedSetting> saved = nullptr,
                                               bool saver_runs = false) {
        return std::make_shared<KioslavercBackend>(file, std::move(saved),
                                                   [saver_runs](long) { return saver_runs; });
    }

    TempDir home;
    std::filesystem::path file = home.path() / "kioslaverc";
    // Never the session bus of whoever runs the tests: the signal to KIO goes nowhere here.
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmorastride-test-bus"};
};

const Kde OURS{"1", "http://127.0.0.1 56784", "http://127.0.0.1 56784"};
const Kde USERS{"1", "http://127.0.0.8 3128", "http://127.0.0.8 3129"};

TEST_F(KioslavercTest, SwitchOnAndOffKeepsTheRestOfTheFileAndPutsTheUsersValuesBack) {
    const std::string before =
        "# the user's own notes\n[General]\nfoo=bar\n\n[Proxy Settings]\n"
        "NoProxyFor=localhost,.corp.test\nProxyType = 1\nhttpProxy=http://127.0.0.8 3128\n"
        "httpsProxy=http://127.0.0.8 3129\nhttpProxy[de]=localised\n\n[Other]\nx[$e]=$HOME\n";
    write_file(file, before);
    ::chmod(file.c_str(), 0640);
    ASSERT_EQ(stored(), USERS);
    SystemProxy proxy(backend());
    proxy.enable_system_proxy();
    EXPECT_EQ(stored(), OURS);
    EXPECT_EQ(backend()->query_flags(), PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY);
    EXPECT_EQ(run("kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key NoProxyFor"),
              "localhost,.corp.test");
    EXPECT_EQ(run("kreadconfig5 --file kioslaverc --group General --key foo"), "bar");
    proxy.enable_system_proxy();  // a reconnect
    proxy.disable_system_proxy();
    EXPECT_EQ(stored(), USERS);
    EXPECT_EQ(read_file(file), before);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing but the file itself was left in the folder (the temporary file was renamed).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
}

TEST_F(KioslavercTest, ANewFileGetsTheGroupAndSwitchingOffLeavesNoKeyOfOurs) {
    SystemProxy proxy(backend());
    proxy.enable_system_proxy();
    EXPECT_EQ(stored(), OURS);
    proxy.disable_system_proxy();
    EXPECT_EQ(stored(), (Kde{"", "", ""}));
    EXPECT_EQ(read_file(file).find("56784"), std::string::npos) << read_file(file);
}

// As on GNOME: a change the user made while ours was in force is theirs.
TEST_F(KioslavercTest, AChangeTheUserMadeWhileConnectedSurvivesTheSwitchOff) {
    struct Row {
        const char* what;
        Kde changed;
        Kde after;
    };
    const Row rows[] = {
        {"switched off", {"0", OURS.http, OURS.https}, {"0", USERS.http, USERS.https}},
        {"a PAC URL", {"2", OURS.http, OURS.https}, {"2", USERS.http, USERS.https}},
        {"another proxy",
         {"1", "http://other.test 8080", OURS.https},
         {"1", "http://other.test 8080", USERS.https}},
        {"nothing", OURS, USERS},
    };
    for (const auto& row : rows) {
        set_user(USERS);
        auto saved = std::make_shared<MemorySavedSetting>();
        auto b = backend(saved);
        SystemProxy proxy(b);
        proxy.enable_system_proxy();
        ASSERT_EQ(stored(), OURS) << row.what;
        ASSERT_TRUE(saved->load()) << row.what;
        set_user(row.changed);
        proxy.disable_own_system_proxy();
        EXPECT_EQ(stored(), row.after) << row.what;
        EXPECT_FALSE(saved->load()) << row.what;
        EXPECT_FALSE(b->own_switch_on_in_force()) << row.what;
    }
}

// After a kill -9: the next start puts the user's values back in every key that still holds ours.
TEST_F(KioslavercTest, StartUpPutsBackTheUsersValuesLeftUnderOursByARunThatIsGone) {
    set_user(USERS);
    auto saved = std::make_shared<MemorySavedSetting>();
    {
        SystemProxy killed(backend(saved));
        killed.enable_system_proxy();  // and never switched off
    }
    set_user({"0", OURS.http, OURS.https});  // the user chose none while it ran

    // While the copy that saved it still runs, its setting is left alone.
    EXPECT_EQ(backend(saved, true)->recover(), RepairReport{});
    EXPECT_TRUE(saved->load());

    const auto report = backend(saved)->recover();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->repair, Repair::PutBack);
    EXPECT_EQ(stored(), (Kde{"0", USERS.http, USERS.https}));
    EXPECT_FALSE(saved->load());

    // Nothing kept: our server is switched off.
    set_user(OURS);
    EXPECT_EQ(backend(saved)->recover()->repair, Repair::SwitchedOff);
    EXPECT_EQ(stored(), (Kde{"0", "", ""}));
}

// Running KIO programs are told to re-read the file, with the signal Plasma's own settings page
// sends, on a session bus of the test's own.
TEST_F(KioslavercTest, RunningKioProgramsAreToldToRereadTheFile) {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    GPid daemon = 0;
    int out = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon, nullptr,
                                         &out, nullptr, nullptr));
    std::string address;
    for (char c; address.size() < 4096 && ::read(out, &c, 1) == 1 && c != '\n';) address += c;
    ::close(out);
    ASSERT_FALSE(address.empty());
    {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
        int heard = 0;
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
            "/KIO/Scheduler", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer count) { ++*static_cast<int*>(count); },
            &heard, nullptr);
        SystemProxy proxy(backend());
        proxy.enable_system_proxy();
        proxy.disable_system_proxy();
        for (int i = 0; i < 2000 && heard < 2; ++i) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
        }
        EXPECT_EQ(heard, 2);
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    g_spawn_close_pid(daemon);
}

TEST(KdeDesktop, ChosenFromTheCurrentDesktopList) {
    const std::pair<const char*, bool> rows[] = {
        {"KDE", true},      {"GNOME", false}, {"ubuntu:GNOME", false}, {"X-Test:KDE", true},
        {"KDE-ish", false}, {"", false},      {nullptr, false},        {"kde", false},
    };
    for (auto [desktop, kde] : rows)
        EXPECT_EQ(desktop_is_kde(desktop), kde) << (desktop ? desktop : "(unset)");
}

}  // namespace
}  // namespace velmorastride::system_proxy
