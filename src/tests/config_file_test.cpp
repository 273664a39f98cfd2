#include "main/config_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <unistd.h>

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
        " Proxy = " + std::string(kTrojanLine) + " \n"
        " [Rule]\n"
        " FINAL, Proxy";
    EXPECT_EQ(render_config(kTrojanLine), expected);
    // Empty line: the ninth line keeps both blanks; a port placeholder inside the line is filled too.
    EXPECT_NE(render_config("").find("\n Proxy =  \n"), std::string::npos);
    EXPECT_NE(render_config("x:{PRIVOXY_HTTP_PORT}").find(" Proxy = x:56784 \n"), std::string::npos);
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
    for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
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

TEST(ConfigFile, FolderIsTheRuntimeDirElseAPrivateFolderUnderTmp) {
    TempDir dir;
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
        EXPECT_EQ(config_file_path(), dir.path() / "vpn_conf.conf");
        ASSERT_TRUE(set_config("via runtime dir"));
        EXPECT_EQ(read_file(dir.path() / "vpn_conf.conf"), render_config("via runtime dir"));
    }
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    const auto folder = dir.path() / ("velmorastride-" + std::to_string(::geteuid()));
    EXPECT_EQ(config_folder(), folder);
    ASSERT_TRUE(set_config("via tmp"));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "vpn_conf.conf"), 0600u);
    EXPECT_EQ(read_file(folder / "vpn_conf.conf"), render_config("via tmp"));

    // A folder someone else could write into (or a planted link) is not used.
    ::chmod(folder.c_str(), 0777);
    EXPECT_FALSE(set_config("open folder"));
    std::filesystem::remove_all(folder);
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::filesystem::create_directory_symlink(elsewhere, folder);
    EXPECT_FALSE(set_config("planted link"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "vpn_conf.conf"));
}

}  // namespace
}  // namespace velmorastride::testing
