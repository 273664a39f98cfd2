#include "main/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <fstream>

#include "temp_dir.h"

namespace velmorastride::testing {
namespace {

constexpr std::string_view kTrojanLine =
    "trojan, node.example, 443 , password=p$a{REMOTE_CONFIG}s\\s{x}, sni=node.example";

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(ConfigFile, RendersTheTemplateByteForByte) {
    const std::string expected =
        "[General]\n"
        " loglevel = trace\n"
        " dns-server = 223.5.5.5, 114.114.114.114\n"
        " routing-domain-resolve = true\n"
        " interface = 127.0.0.1\n"
        " port = 56784 \n"
        " [Proxy]\n"
        " Direct = direct\n"
        " Proxy = " +
        std::string(kTrojanLine) +
        " \n"
        " [Rule]\n"
        " FINAL, Proxy";
    EXPECT_EQ(render_config(kTrojanLine), expected);
    // Empty line: the ninth line keeps both blanks; a port placeholder inside the line is filled
    // too.
    EXPECT_NE(render_config("").find("\n Proxy =  \n"), std::string::npos);
    EXPECT_NE(render_config("x:{PRIVOXY_HTTP_PORT}").find(" Proxy = x:56784 \n"),
              std::string::npos);
    EXPECT_TRUE(render_config("").ends_with(" FINAL, Proxy"));
}

TEST(ConfigFile, WritesAPrivateFileAndKeepsOnlyTheLastConfiguration) {
    TempDir dir;
    const auto path = dir.path() / "vpn_conf.conf";
    ASSERT_TRUE(write_config_file(path, "first"));
    ASSERT_TRUE(write_config_file(path, kTrojanLine));
    EXPECT_EQ(read_file(path), render_config(kTrojanLine));
    EXPECT_EQ(mode_of(path), 0600u);

    // A file left readable by others is closed up on the next write.
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_config_file(path, "again"));
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(ConfigFile, RefusesLineBreaksAndNulWithoutTouchingTheFile) {
    TempDir dir;
    const auto path = dir.path() / "vpn_conf.conf";
    ASSERT_TRUE(write_config_file(path, "good"));
    for (std::string_view bad :
         {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
          std::string_view("x\n[Env]\nAPI_LISTEN = 0.0.0.0:1")}) {
        auto result = write_config_file(path, bad);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
    }
    EXPECT_EQ(read_file(path), render_config("good"));
}

TEST(ConfigFile, NeverWritesThroughASymbolicLink) {
    TempDir dir;
    const auto victim = dir.path() / "victim";
    write_file(victim, "keep me");
    const auto path = dir.path() / "vpn_conf.conf";
    std::filesystem::create_symlink(victim, path);
    auto result = write_config_file(path, "line");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::strerror(ELOOP));
    EXPECT_EQ(read_file(victim), "keep me");
}

TEST(ConfigFile, MissingFolderGivesTheSystemErrorText) {
    TempDir dir;
    auto result = write_config_file(dir.path() / "no" / "vpn_conf.conf", "line");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::strerror(ENOENT));
}

// Runs the write in a child process whose file-size limit cuts it in the middle, as a crash or a
// power loss would; the answer is whether the write reported success.
bool write_cut_short(const std::function<bool()>& write) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(write() ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Both state files are written whole or not at all: what a later start or reload reads is the
// previous file or the new one, never a cut one, and nothing half-written is left beside them.
TEST(ConfigFile, AWriteCutInTheMiddleLeavesThePreviousFileWhole) {
    TempDir dir;
    ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
    const std::string big(8 * 1024, 'x');
    ASSERT_TRUE(set_config("trojan, node.example, 443 , password=first"));
    auto saved = saved_proxy_setting();
    ASSERT_TRUE(saved->save("{\"mode\": \"auto\"}"));
    const auto folder = config_folder();

    EXPECT_FALSE(write_cut_short([&] { return set_config(big).has_value(); }));
    EXPECT_EQ(read_file(folder / "vpn_conf.conf"),
              render_config("trojan, node.example, 443 , password=first"));
    EXPECT_FALSE(write_cut_short([&] { return saved->save(big).has_value(); }));
    EXPECT_EQ(saved->load(), "{\"mode\": \"auto\"}");
    EXPECT_THAT(names_in(folder),
                ::testing::UnorderedElementsAre("vpn_conf.conf", "system-proxy.json"));

    // And a write that is not cut replaces the file.
    ASSERT_TRUE(set_config(big));
    EXPECT_EQ(read_file(folder / "vpn_conf.conf"), render_config(big));
}

// The kept setting is read as the engine reads its files: a regular file of a bounded size, never
// through a link, and nothing in its place makes the start wait.
TEST(ConfigFile, TheKeptSettingIsReadOnlyFromABoundedRegularFile) {
    TempDir dir;
    ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
    auto saved = saved_proxy_setting();
    ASSERT_TRUE(saved->save("{}"));
    const auto file = config_folder() / "system-proxy.json";
    const auto elsewhere = dir.path() / "elsewhere.json";
    write_file(elsewhere, "{\"mode\": \"manual\"}");
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [&] { std::filesystem::create_directory(file); }},
        {"a link", [&] { std::filesystem::create_symlink(elsewhere, file); }},
        {"too large", [&] { write_file(file, std::string(MAX_STATE_FILE_SIZE + 1, ' ')); }},
    };
    for (const auto& [what, make] : cases) {
        std::filesystem::remove_all(file);
        make();
        EXPECT_EQ(saved->load(), std::nullopt) << what;
    }
    std::filesystem::remove_all(file);
    write_file(file, std::string(MAX_STATE_FILE_SIZE, ' '));
    EXPECT_EQ(saved->load()->size(), MAX_STATE_FILE_SIZE);
}

// The file must outlive log-out and reboot: it lives in the user's state folder, never in the
// run-time folder.
TEST(ConfigFile, FolderIsTheStateHomeElseLocalStateUnderHome) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "run").c_str());
    ScopedEnv home("HOME", (dir.path() / "home").c_str());
    {
        ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
        EXPECT_EQ(config_file_path(), dir.path() / "state" / "velmorastride" / "vpn_conf.conf");
        ASSERT_TRUE(set_config("via the state home"));
        EXPECT_EQ(read_file(dir.path() / "state" / "velmorastride" / "vpn_conf.conf"),
                  render_config("via the state home"));
        EXPECT_EQ(mode_of(dir.path() / "state"),
                  0700u);  // a missing state home is made private too
    }
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/state"}) {
        ScopedEnv state("XDG_STATE_HOME", unusable);
        EXPECT_EQ(config_folder(), dir.path() / "home" / ".local" / "state" / "velmorastride");
    }
    ScopedEnv no_state("XDG_STATE_HOME", nullptr);
    const auto folder = dir.path() / "home" / ".local" / "state" / "velmorastride";
    ASSERT_TRUE(set_config("via home"));
    for (const auto& made :
         {dir.path() / "home", dir.path() / "home" / ".local", folder.parent_path(), folder})
        EXPECT_EQ(mode_of(made), 0700u) << made;
    EXPECT_EQ(mode_of(folder / "vpn_conf.conf"), 0600u);
    EXPECT_EQ(read_file(folder / "vpn_conf.conf"), render_config("via home"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run"));

    // Our own folder left open to others (an older version, a umask) is closed up and used.
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(set_config("open folder"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(read_file(folder / "vpn_conf.conf"), render_config("open folder"));
    std::filesystem::remove_all(folder);
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::filesystem::create_directory_symlink(elsewhere, folder);
    EXPECT_EQ(set_config("planted link"), std::unexpected(std::string(std::strerror(ENOTDIR))));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "vpn_conf.conf"));
    // Nor a planted link in place of the file.
    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    std::filesystem::create_symlink(elsewhere / "victim", folder / "vpn_conf.conf");
    EXPECT_EQ(set_config("planted file link"), std::unexpected(std::string(std::strerror(ELOOP))));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "victim"));
}

// Refused: a folder of another user's (whoever owns it could read the password), and a file
// someone else placed in our folder while it was open. Changing owners takes root.
TEST(ConfigFile, AFolderOrFileOfAnotherUserIsRefused) {
    TempDir dir;
    const uid_t other = 65534;
    // Root of a user namespace (the test command as a normal user) has no other user to give to.
    if (::geteuid() != 0 || ::chown(dir.path().c_str(), other, other) != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
    const auto folder = config_folder();
    std::filesystem::create_directories(folder);
    for (mode_t mode : {0700, 0777}) {
        ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
        ::chmod(folder.c_str(), mode);
        EXPECT_EQ(set_config("theirs"), std::unexpected(std::string(std::strerror(EACCES))));
        EXPECT_FALSE(std::filesystem::exists(folder / "vpn_conf.conf"));
        EXPECT_EQ(mode_of(folder), mode);  // not ours to change
    }
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ::chmod(folder.c_str(), 0777);
    {
        std::ofstream planted(folder / "vpn_conf.conf");
        planted << "theirs";
    }
    ASSERT_EQ(::chown((folder / "vpn_conf.conf").c_str(), other, other), 0);
    EXPECT_EQ(set_config("into theirs"), std::unexpected(std::string(std::strerror(EACCES))));
    EXPECT_EQ(read_file(folder / "vpn_conf.conf"), "theirs");
}

// The user's proxy setting is kept in the same private folder, as a private file.
TEST(ConfigFile, SavedProxySettingLivesBesideTheConfiguration) {
    TempDir dir;
    ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
    auto saved = saved_proxy_setting();
    EXPECT_EQ(saved->load(), std::nullopt);
    ASSERT_TRUE(saved->save("{\"mode\": \"auto\"}"));
    EXPECT_EQ(mode_of(config_folder()), 0700u);
    EXPECT_EQ(mode_of(config_folder() / "system-proxy.json"), 0600u);
    EXPECT_EQ(saved->load(), "{\"mode\": \"auto\"}");
    saved->remove();
    EXPECT_FALSE(std::filesystem::exists(config_folder() / "system-proxy.json"));
    EXPECT_EQ(saved->load(), std::nullopt);
}

}  // namespace
}  // namespace velmorastride::testing
