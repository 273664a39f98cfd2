/*
 * Checks which paths the regular-file helpers accept, and the exact error text for those they
 * refuse. The fixture gives each file test a new scratch folder in which it builds FIFOs,
 * symlinks, folders and files of chosen sizes; the reading and appending helpers are then run on
 * them. A last test, without the fixture, follows one raw descriptor through its owning wrapper as
 * it is moved and released.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace vintrel::common {
namespace {

namespace fs = std::filesystem;

class RegularFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folders;
        // the removal below clears what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("vintrel-regular-file-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& content) const {
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the path is returned.
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

    fs::path dir_;
};

// Whatever stands at the name in place of a file is refused at once and by name; nothing waits on
// a FIFO without a writer, nothing reads an endless device.
TEST_F(RegularFile, OnlyARegularFileWithinItsCapIsRead) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", path("zero"));
    fs::create_directories(path("folder"));
    const auto big = write("big", "x");
    // One byte over the cap of 1024 passed below.
    fs::resize_file(big, 1025);
    const auto started = std::chrono::steady_clock::now();
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {path("fifo"), path("fifo") + " is not a regular file"},
        {path("zero"), path("zero") + " is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
        {path("folder"), path("folder") + " is not a regular file"},
        {big, big + " is larger than 1024 bytes"},
        {path("missing"), path("missing") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = read_regular_file(c.path, 1024);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(read_regular_file(path("missing")).error().kind, ErrorKind::NotFound);
    // One bound for all the refusals above together.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The caps counted in MiB are said so.
    fs::resize_file(big, kMaxRegularFileSize + 1);
    EXPECT_EQ(read_regular_file(big).error().message, big + " is larger than 16 MiB");

    // At the cap, and through a link, a file is read whole.
    fs::resize_file(big, 1024);
    // The cap is inclusive: 1024 bytes pass where 1025 were refused.
    auto at_cap = read_regular_file(big, 1024);
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    EXPECT_EQ(at_cap->size(), 1024u);
    // A link is judged by its target: this one is read, while the one to /dev/zero was refused.
    fs::create_symlink(write("real", "content\n"), path("link"));
    auto linked = read_regular_file(path("link"));
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(*linked, "content\n");
}

TEST_F(RegularFile, ALogFileIsARegularFileOrANewOne) {
    // New: created, and appended to.
    {
        auto fd = open_append_file(path("new.log"));
        ASSERT_TRUE(fd) << fd.error().message;
        ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
    }
    {
        auto fd = open_append_file(path("new.log"));
        ASSERT_TRUE(fd) << fd.error().message;
        ASSERT_EQ(::write(fd->get(), "two\n", 4), 4);
        // The descriptor handed back must be in blocking mode.
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    }
    // Both lines in order show that the second open neither truncated the file nor wrote over its
    // start.
    EXPECT_EQ(*read_regular_file(path("new.log")), "one\ntwo\n");

    // Opening a FIFO for writing blocks while it has no reader, or fails with ENXIO when
    // non-blocking; either way the caller must get the same message as for the others.
    ASSERT_EQ(::mkfifo(path("fifo.log").c_str(), 0600), 0);
    fs::create_directories(path("folder.log"));
    for (const auto& p : {path("fifo.log"), std::string("/dev/zero"), path("folder.log")}) {
        SCOPED_TRACE(p);
        auto fd = open_append_file(p);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().message, p + " is not a regular file");
    }
    // A missing parent folder is an error; only the file itself is created.
    auto missing_folder = open_append_file(path("none/x.log"));
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().message, path("none/x.log") + ": No such file or directory");
    EXPECT_FALSE(open_append_file(""));
}

TEST(FileDescriptor, ClosesOnceAndHandsOver) {
    const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    FileDescriptor a(raw);
    FileDescriptor b(std::move(a));
    // The move leaves -1 behind, so the two objects never hold the same number.
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    const int kept = b.release();
    EXPECT_EQ(b.get(), -1);
    // Success shows that the descriptor was still open after the move and the release; a closed
    // one would give -1.
    EXPECT_EQ(::close(kept), 0);
}

}  // namespace
}  // namespace vintrel::common
