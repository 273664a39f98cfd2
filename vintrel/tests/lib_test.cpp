#include "lib.h"

#include "config/internal_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vintrel {
namespace {

std::shared_ptr<const config::InternalConfig> minimal_config(bool with_dns = true) {
    auto cfg = std::make_shared<config::InternalConfig>();
    if (with_dns) cfg->dns = config::InternalDns{{"127.0.0.1"}, {}};
    cfg->outbounds.push_back({"Direct", "direct", ""});
    return cfg;
}

// Sends the shutdown signal once the instance has registered; bounded in time.
bool shutdown_when_registered(std::uint16_t id) {
    for (int i = 0; i < 400; ++i) {
        if (shutdown(id)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(EngineEntry, ShutdownOfUnknownIdIsFalse) { EXPECT_FALSE(shutdown(4242)); }

TEST(EngineEntry, StartRunsUntilShutdownThenLeavesTheRegistry) {
    auto fut = std::async(std::launch::async, [] {
        return start(701, LaunchOptions{PrebuiltConfig{minimal_config()}, CurrentThread{}});
    });
    ASSERT_TRUE(shutdown_when_registered(701));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = fut.get();
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(shutdown(701)) << "a stopped instance is no longer registered";
}

TEST(EngineEntry, MultiThreadedSchedulerStopsToo) {
    auto fut = std::async(std::launch::async, [] {
        return start(702, LaunchOptions{PrebuiltConfig{minimal_config()}, MultiThreadSized{2, 1 << 20}});
    });
    ASSERT_TRUE(shutdown_when_registered(702));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(fut.get());
}

TEST(EngineEntry, SetUpFailuresAreReportedAndNothingRegisters) {
    auto r = start(703, LaunchOptions{PrebuiltConfig{minimal_config(false)}, CurrentThread{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EngineError::Kind::Failure);
    EXPECT_EQ(r.error().to_string(), "empty dns config");
    EXPECT_FALSE(shutdown(703));

    auto bad = start(704, LaunchOptions{ConfigFile{"/nonexistent/x.yaml"}, CurrentThread{}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "config files use extension .json or .conf");
}

}  // namespace
}  // namespace vintrel
