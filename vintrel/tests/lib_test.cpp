#include "lib.h"

#include "config/internal_config.h"
#include "support/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <future>
#include <string>
#include <vector>
#include <thread>

namespace vintrel {
namespace {

using test::free_port;  // a picked port stays the test's (support/ports.h)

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

// How many event loops (epoll instances) of this process watch a connection accepted on `port`:
// each loop's reactor holds the sockets of the tunnels it serves.
std::size_t loops_serving(std::uint16_t port) {
    std::set<std::string> accepted;  // socket inodes
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);  // the heading
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // Established, on the port, and taken by an accept (a queued one has no inode).
            if (state == "01" && inode != "0" &&
                std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
                accepted.insert(inode);
        }
    }
    namespace fs = std::filesystem;
    std::set<std::string> sockets, epolls;  // descriptors
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const auto link = fs::read_symlink(entry.path(), ec).string();
        const auto fd = entry.path().filename().string();
        if (link == "anon_inode:[eventpoll]") epolls.insert(fd);
        if (link.starts_with("socket:[") && accepted.contains(link.substr(8, link.size() - 9)))
            sockets.insert(fd);
    }
    std::size_t loops = 0;
    for (const auto& epoll : epolls) {
        std::ifstream info("/proc/self/fdinfo/" + epoll);
        std::string line;
        bool serves = false;
        while (std::getline(info, line)) {
            std::istringstream in(line);
            std::string key, fd;
            in >> key >> fd;
            serves |= key == "tfd:" && sockets.contains(fd);
        }
        loops += serves;
    }
    return loops;
}

// A stop while tunnels are being relayed on every loop of a four-loop engine: it ends promptly,
// and its teardown (what each loop still holds, sockets and timers of the others among it)
// leaves nothing behind for the leak check.
TEST(EngineEntry, StopWithTunnelsOpenOnEveryLoop) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    constexpr int kTunnels = 24;
    auto cfg = minimal_config();
    const auto port = static_cast<std::uint16_t>(cfg->inbounds.front().port);
    asio::io_context io;
    tcp::acceptor origin(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto origin_port = origin.local_endpoint().port();
    std::vector<tcp::socket> held;
    std::thread origin_thread([&] {
        for (int i = 0; i < kTunnels; ++i) {
            boost::system::error_code ec;
            auto s = origin.accept(ec);
            if (ec) return;
            held.push_back(std::move(s));
        }
    });
    // A failed step below still ends the origin's accepting and its thread.
    struct Join {
        tcp::acceptor& a;
        std::thread& t;
        ~Join() {
            ::shutdown(a.native_handle(), SHUT_RDWR);  // wakes a blocked accept, as close does not
            if (t.joinable()) t.join();
        }
    } join{origin, origin_thread};
    auto fut = std::async(std::launch::async, [cfg] {
        return start(703, LaunchOptions{PrebuiltConfig{cfg}, MultiThreadSized{4, 1 << 20}});
    });
    // Nor does a failed step leave the engine running for the future's end to wait on.
    struct Stop {
        ~Stop() { shutdown(703); }
    } stop;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kTunnels; ++i) {
        tcp::socket c(io);
        boost::system::error_code ec;
        for (int tries = 0; tries < 400; ++tries) {
            c.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) break;
            c.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_FALSE(ec) << ec.message();
        const std::string req =
            "CONNECT 127.0.0.1:" + std::to_string(origin_port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        asio::write(c, asio::buffer(req));
        std::string head;
        asio::read_until(c, asio::dynamic_buffer(head), "\r\n\r\n");
        ASSERT_NE(head.find(" 200"), std::string::npos) << head;
        clients.push_back(std::move(c));
    }
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_GE(loops_serving(port), 2u) << "every tunnel landed on one loop";
    origin_thread.join();
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kTunnels));
    ASSERT_TRUE(shutdown_when_registered(703));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = fut.get();
    EXPECT_TRUE(r) << r.error().to_string();
    // The engine let go of every tunnel: each client and origin side reads its end.
    for (auto* side : {&clients, &held}) {
        for (auto& s : *side) {
            pollfd ready{s.native_handle(), POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "a tunnel outlived the engine";
            char byte;
            boost::system::error_code ec;
            s.read_some(asio::buffer(&byte, 1), ec);
            EXPECT_TRUE(ec) << "a tunnel outlived the engine";
        }
    }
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
