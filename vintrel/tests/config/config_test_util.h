// Small helpers for the configuration tests: look up records and decode their settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/conf/convert.h"
#include "config/settings.h"

namespace vintrel::config::testing {

// The result is dereferenced without a check, so pass only text that is expected to load.
inline InternalConfig load_conf(std::string_view text) {
    return *conf::conf_from_string(text);
}

inline std::vector<std::string> tags_of(const InternalConfig& c) {
    std::vector<std::string> tags;
    for (const auto& o : c.outbounds) tags.push_back(o.tag + ":" + o.protocol);
    return tags;
}

// Returns a reference into c, so c must outlive it; with duplicate tags the first one wins. A
// missing tag marks the test as failed but lets it run on, and the static record keeps the
// returned reference valid.
inline const InternalOutbound& outbound(const InternalConfig& c, std::string_view tag) {
    for (const auto& o : c.outbounds)
        if (o.tag == tag) return o;
    ADD_FAILURE() << "no outbound " << tag;
    static const InternalOutbound none;
    return none;
}

// Settings that do not decode are a non-fatal failure and yield a default message, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
template <class M>
M settings_of(const InternalConfig& c, std::string_view tag) {
    auto m = decode_settings<M>(outbound(c, tag).settings);
    EXPECT_TRUE(m.has_value()) << tag;
    return m.value_or(M{});
}

inline std::vector<std::string> list(const google::protobuf::RepeatedPtrField<std::string>& r) {
    return {r.begin(), r.end()};
}

using Tags = std::vector<std::string>;

// A fresh folder per test, removed afterwards; write() creates files (and folders) inside it.
class TempDirTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    void SetUp() override {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "vintrel-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    std::filesystem::path dir_;
};

}  // namespace vintrel::config::testing
