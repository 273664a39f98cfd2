#include "lib.h"

#include "config/internal_config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace vintrel {
namespace {

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

std::shared_ptr<config::InternalConfig> minimal_config(bool with_dns = true) {
    auto cfg = std::make_shared<config::InternalConfig>();
    if (with_dns) cfg->dns = config::InternalDns{{"127.0.0.1"}, {}};
    cfg->inbounds.push_back({"http", "http", "127.0.0.1", free_port(), ""});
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

// `--threads auto` starts one worker per core the process may run on, not per core of the machine.
TEST(EngineEntry, DefaultWorkersFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(default_worker_count(), static_cast<std::size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto narrowed = default_worker_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(narrowed, 1u);
}

TEST(EngineEntry, ShutdownOfUnknownIdIsFalse) {
    EXPECT_FALSE(shutdown(4242));
}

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
        return start(702,
                     LaunchOptions{PrebuiltConfig{minimal_config()}, MultiThreadSized{2, 1 << 20}});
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

TEST(EngineEntry, AConfigurationThatCannotServeDoesNotStart) {
    struct Case {
        const char* what;
        std::function<void(config::InternalConfig&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"no outbound", [](auto& c) { c.outbounds.clear(); }, "no outbound in the configuration"},
        {"none built",
         [](auto& c) {
             c.outbounds = {{"Sel", "select", ""}, {"Caps", "Direct", ""}};
         },
         "no outbound in the configuration"},
        {"no inbound", [](auto& c) { c.inbounds.clear(); },
         "no inbound in the configuration listens or reads standard input"},
        {"only an actor", [](auto& c) { c.inbounds.front().port = 0; },
         "no inbound in the configuration listens or reads standard input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cfg = minimal_config();
        c.change(*cfg);
        auto r = start(705, LaunchOptions{PrebuiltConfig{cfg}, CurrentThread{}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_FALSE(shutdown(705));
    }
    // The text of an empty or half-written file reads as a configuration with neither.
    for (const char* text : {"", "{\"inbounds\": [", "# nothing here\n"}) {
        auto r = start(706, LaunchOptions{ConfigText{text}, CurrentThread{}});
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), "no outbound in the configuration") << text;
    }
}

}  // namespace
}  // namespace vintrel
