/*
 * Checks the file output of the logger by installing it on a temporary file, logging, flushing and
 * reading the file back, including set-ups that must be refused and must leave the earlier one
 * working.
 */
#include "app/logger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace vintrel::log {
namespace {

// Returns the whole file as one string; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(LogOutput, FileOutputFormatLevelsAndReplacement) {
    auto dir =
        std::filesystem::temp_directory_path() / ("vintrel-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "engine.log").string();
    // The logger appends, so lines left by an earlier run under the same process id would break
    // the whole-text match below.
    std::filesystem::remove(file);

    ASSERT_TRUE(install_logger({4, Output::File, file}));  // error only
    VLOG_WARN("vintrel", "not {}", "kept");
    VLOG_ERROR("vintrel::app::dispatcher", "kept {}", 1);
    ASSERT_TRUE(install_logger({1, Output::File, file}));  // trace: everything, appended
    VLOG_TRACE("vintrel", "added runtime {}", 666);
    flush();

    auto text = read_file(file);
    EXPECT_EQ(text.find("not kept"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes in a file";
    // regex_match has to cover the whole text, so this also proves that the file holds these two
    // lines and nothing else.
    std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR vintrel::app::dispatcher: kept 1
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z TRACE vintrel: added runtime 666
)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;

    // A file that cannot be opened leaves the previous set-up in force.
    auto bad = install_logger({0, Output::File, (dir / "missing" / "x.log").string()});
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().message.empty());
    // Nor does a FIFO (nothing waits for a reader) or a device: a log file is a regular file.
    const auto fifo = (dir / "fifo.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& p : {fifo, std::string("/dev/zero")}) {
        auto refused = install_logger({0, Output::File, p});
        ASSERT_FALSE(refused) << p;
        EXPECT_EQ(refused.error().message, p + " is not a regular file");
    }
    // A debug line gets through because the trace-level set-up is still the one in force after
    // three refused installs.
    VLOG_DEBUG("vintrel", "still here");
    flush();
    EXPECT_NE(read_file(file).find("still here"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vintrel::log
