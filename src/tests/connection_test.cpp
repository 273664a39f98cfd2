#include "main/connection.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "main/commands.h"

namespace velmorastride::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using S = ConnectionState;

std::string event(std::string_view window, S state) {
    return fmt::format("event:{}:state-update:\"{}\"", window, state_name(state));
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend->on_write([this](const system_proxy::ProxySetting& s) {
            journal.add((s.flags & system_proxy::PROXY_TYPE_PROXY) ? "proxy:on:" + s.server
                                                                   : "proxy:off:" + s.server);
        });
        state->icon_a = TrayIcon{"icon-a"};
        state->icon_b = TrayIcon{"icon-b"};
        app.registry().manage(state);
        app.registry().manage(control);
    }

    void TearDown() override {
        // Let every engine end, then join the threads before the fakes go away.
        engine->set([](FakeEngine& e) { e.hold_registration = e.hold_exit = false; });
        for (int i = 0; i < 1000 && control->engine_thread_alive(); ++i) {
            engine->shutdown(ENGINE_RUNTIME_ID);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(control->engine_thread_alive());
        threads.join();
    }

    void command(std::string_view name) {
        std::optional<CommandAnswer> answer;
        dispatch_command(main, name, nlohmann::json::object(),
                         [&](CommandAnswer a) { answer = std::move(a); });
        ASSERT_TRUE(answer.has_value()) << name << " was not answered at once";
        EXPECT_TRUE(answer->has_value()) << answer->error();
    }

    // Events and tray icons in the order they were reported.
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (auto& e : journal.entries())
            if (e.starts_with("event:") || e.starts_with("tray:")) out.push_back(e);
        return out;
    }

    Journal journal;
    FakeApp app{journal};
    std::shared_ptr<FakeWindow> main = app.add_window("main");
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(journal);
    std::shared_ptr<system_proxy::RecordingBackend> backend =
        std::make_shared<system_proxy::RecordingBackend>(system_proxy::PROXY_TYPE_DIRECT);
    ThreadPen threads{journal};
    std::shared_ptr<VintrelProxy> state = std::make_shared<VintrelProxy>();
    std::shared_ptr<ConnectionControl> control =
        std::make_shared<ConnectionControl>(ConnectionControl::Deps{
            .engine = engine,
            .system_proxy = std::make_shared<system_proxy::SystemProxy>(backend),
            .spawn_thread =
                [this](std::function<void()> body) { return threads.spawn(std::move(body)); },
            .config_path = [] { return std::filesystem::path("/run/test/vpn_conf.conf"); },
        });
};

struct Row {
    S before;
    const char* command;
    std::vector<S> reported;  // in order, each followed by its tray icon
    int engine_threads;       // each switches the proxy on first
    int stop_threads;         // each switches the proxy off first
    S after;
};

class StateTable : public ConnectionTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StateTable, ReportsAndThreads) {
    const Row& row = GetParam();
    state->set(row.before);
    command(row.command);
    app.run_tasks();

    std::vector<std::string> expected;
    for (S s : row.reported) {
        expected.push_back(event("main", s));
        expected.push_back(shows_connected_icon(s) ? "tray:icon-a" : "tray:icon-b");
    }
    EXPECT_THAT(reports(), ElementsAreArray(expected));
    EXPECT_EQ(state->read(), row.after);
    EXPECT_EQ(threads.count(), row.engine_threads + row.stop_threads);
    if (row.engine_threads) {
        ASSERT_TRUE(journal.wait_for_entry("engine:registered#1"));
        EXPECT_THAT(journal.with_prefix("proxy:"), ElementsAre("proxy:on:127.0.0.1:56784"));
    }
    if (row.stop_threads) {
        ASSERT_TRUE(journal.wait_for_entry("proxy:off:"));
        EXPECT_THAT(journal.with_prefix("proxy:"), ElementsAre("proxy:off:"));
    }
    if (!row.engine_threads && !row.stop_threads) {
        EXPECT_TRUE(journal.with_prefix("proxy:").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    FourStatesThreeCommands, StateTable,
    ::testing::Values(
        Row{S::Disconnected, "start_vpn", {S::Connecting, S::Connected}, 1, 0, S::Connected},
        Row{S::Disconnected, "stop_vpn", {S::Disconnected}, 0, 0, S::Disconnected},
        Row{S::Disconnected, "get_state", {S::Disconnected}, 0, 0, S::Disconnected},
        Row{S::Connecting, "start_vpn", {S::Connecting}, 0, 0, S::Connecting},
        Row{S::Connecting, "stop_vpn", {S::Disconnecting, S::Disconnected}, 0, 1, S::Disconnected},
        Row{S::Connecting, "get_state", {S::Connecting}, 0, 0, S::Connecting},
        Row{S::Connected, "start_vpn", {S::Connected}, 0, 0, S::Connected},
        Row{S::Connected, "stop_vpn", {S::Disconnecting, S::Disconnected}, 0, 1, S::Disconnected},
        Row{S::Connected, "get_state", {S::Connected}, 0, 0, S::Connected},
        Row{S::Disconnecting, "start_vpn", {S::Connecting, S::Connected}, 1, 0, S::Connected},
        Row{S::Disconnecting, "stop_vpn", {S::Disconnecting}, 0, 0, S::Disconnecting},
        Row{S::Disconnecting, "get_state", {S::Disconnecting}, 0, 0, S::Disconnecting}));

TEST_F(ConnectionTest, ProxyIsSwitchedBeforeStartAndBeforeShutdown) {
    command("start_vpn");
    // "Connecting" goes out before the task runs; "Connected" does not wait for the engine.
    EXPECT_THAT(reports(), ElementsAre(event("main", S::Connecting), "tray:icon-a"));
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:registered#1"));
    command("stop_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:end#1"));
    threads.join();

    EXPECT_THAT(journal.with_prefix("engine:start"),
                ElementsAre("engine:start#1:666:/run/test/vpn_conf.conf"));
    EXPECT_LT(journal.index_of("proxy:on:127.0.0.1:56784"),
              journal.index_of("engine:start#1:666:/run/test/vpn_conf.conf"));
    EXPECT_LT(journal.index_of("proxy:off:"), journal.index_of("engine:shutdown:666:found"));
    EXPECT_THAT(reports(), ElementsAre(event("main", S::Connecting), "tray:icon-a",
                                       event("main", S::Connected), "tray:icon-a",
                                       event("main", S::Disconnecting), "tray:icon-b",
                                       event("main", S::Disconnected), "tray:icon-b"));
    EXPECT_EQ(backend->flags(), system_proxy::PROXY_TYPE_DIRECT);
}

TEST_F(ConnectionTest, EngineThatEndsUnaskedSwitchesProxyOffAndReportsDisconnected) {
    engine->set([](FakeEngine& e) { e.fail_with = "address already in use"; });
    command("start_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry(event("main", S::Disconnected)));
    threads.join();

    // The page hears why before it shows the button ready again.
    EXPECT_THAT(reports(), ElementsAre(event("main", S::Connecting), "tray:icon-a",
                                       event("main", S::Connected), "tray:icon-a",
                                       "event:main:engine-error:\"address already in use\"",
                                       event("main", S::Disconnected), "tray:icon-b"));
    EXPECT_THAT(journal.with_prefix("proxy:"),
                ElementsAre("proxy:on:127.0.0.1:56784", "proxy:off:"));
    EXPECT_EQ(state->read(), S::Disconnected);
    // And the next start is accepted again.
    engine->set([](FakeEngine& e) { e.fail_with.clear(); });
    command("start_vpn");
    app.run_tasks();
    EXPECT_TRUE(journal.wait_for_entry("engine:registered#2"));
}

// A second copy of the program whose engine cannot take the port (the first copy's engine holds
// it) must not switch off the first copy's proxy: the setting in force is not its own.
TEST_F(ConnectionTest, UnaskedEndLeavesAProxySwitchedOnByAnotherCopy) {
    backend->set_own_switch_on(false);
    engine->set([](FakeEngine& e) { e.fail_with = "address already in use"; });
    command("start_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry(event("main", S::Disconnected)));
    threads.join();
    EXPECT_THAT(journal.with_prefix("proxy:"), ElementsAre("proxy:on:127.0.0.1:56784"));
    EXPECT_EQ(state->read(), S::Disconnected);
}

// A copy whose switch-on is not the one in force (it never connected, or its switch-on found
// another copy's setting in place) switches off on no path: not on a stop, not on the quit (the
// signals' path too).
TEST_F(ConnectionTest, NoSwitchOffUndoesASettingThisProcessDidNotSwitchOn) {
    backend->set_own_switch_on(false);
    command("start_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:registered#1"));
    command("stop_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:end#1"));
    threads.join();
    control->quit();
    EXPECT_THAT(journal.with_prefix("proxy:"), ElementsAre("proxy:on:127.0.0.1:56784"));
    // No engine ended unasked: nothing to report to the page.
    EXPECT_TRUE(journal.with_prefix("event:main:engine-error").empty());
}

TEST_F(ConnectionTest, UnaskedEndIsReportedOnlyAfterConnected) {
    // The engine fails before the connect task has reported "Connected"; the page must still end
    // on "Disconnected".
    engine->set([](FakeEngine& e) { e.fail_with = "bad configuration"; });
    command("start_vpn");
    app.run_tasks();  // spawns the engine thread, reports Connected
    ASSERT_TRUE(journal.wait_for_entry(event("main", S::Disconnected)));
    // The tray icon follows the event from the same thread: wait for it too before reading.
    ASSERT_TRUE(journal.wait_for_entry("tray:icon-b"));
    const auto r = reports();
    EXPECT_EQ(r.end()[-2], event("main", S::Disconnected));
    EXPECT_LT(journal.index_of(event("main", S::Connected)),
              journal.index_of(event("main", S::Disconnected)));
}

TEST_F(ConnectionTest, StopRetriesUntilTheEngineHasRegistered) {
    engine->set([](FakeEngine& e) { e.hold_registration = true; });
    command("start_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:start#1:666:/run/test/vpn_conf.conf"));
    command("stop_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:shutdown:666:none", 2));  // knocked, nobody home yet
    engine->set([](FakeEngine& e) { e.hold_registration = false; });
    ASSERT_TRUE(journal.wait_for_entry("engine:end#1"));
    ASSERT_TRUE(journal.wait_until([&](auto&) { return !control->engine_thread_alive(); }));
    EXPECT_EQ(journal.with_prefix("engine:shutdown:666:found").size(), 1u);
    EXPECT_EQ(state->read(), S::Disconnected);
    EXPECT_EQ(reports().end()[-2], event("main", S::Disconnected));
}

TEST_F(ConnectionTest, NewEngineWaitsForThePreviousToEnd) {
    command("start_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:registered#1"));
    engine->set([](FakeEngine& e) { e.hold_exit = true; });  // the old engine is slow to let go
    command("stop_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:shutdown:666:found"));
    command("start_vpn");  // from "Disconnected"
    app.run_tasks();
    EXPECT_EQ(state->read(), S::Connected);
    // The second engine thread exists but has not touched the proxy or the engine.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(journal.with_prefix("engine:start").size(), 1u);
    EXPECT_THAT(journal.with_prefix("proxy:"),
                ElementsAre("proxy:on:127.0.0.1:56784", "proxy:off:"));

    engine->set([](FakeEngine& e) { e.hold_exit = false; });
    ASSERT_TRUE(journal.wait_for_entry("engine:registered#2"));
    EXPECT_LT(journal.index_of("engine:end#1"),
              journal.index_of("engine:start#2:666:/run/test/vpn_conf.conf"));
    EXPECT_THAT(journal.with_prefix("proxy:"),
                ElementsAre("proxy:on:127.0.0.1:56784", "proxy:off:", "proxy:on:127.0.0.1:56784"));
}

TEST_F(ConnectionTest, StartCancelledBeforeItsTaskRanNeverStartsAnEngine) {
    command("start_vpn");  // task queued
    command("stop_vpn");
    command("start_vpn");  // from "Disconnecting"
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:registered#1"));
    EXPECT_THAT(journal.with_prefix("engine:start"),
                ElementsAre("engine:start#1:666:/run/test/vpn_conf.conf"));
    EXPECT_EQ(threads.count(), 3);  // two engine threads (one gives up at once) and one stop thread
    EXPECT_EQ(state->read(), S::Connected);
    EXPECT_EQ(reports().end()[-2], event("main", S::Connected));
    EXPECT_EQ(journal.with_prefix("engine:shutdown").size(), 0u);
}

// start -> stop -> start: the first engine is cancelled before its turn, so the second can switch
// on before the stop thread has even run. That late stop thread must leave the proxy on.
TEST_F(ConnectionTest, LateStopThreadLeavesANewerEnginesProxyOn) {
    threads.hold = true;
    command("start_vpn");
    command("stop_vpn");
    command("start_vpn");
    app.run_tasks();  // thread 1: the first engine, 2: the stop, 3: the second engine
    ASSERT_EQ(threads.count(), 3);
    threads.start_held(3);
    ASSERT_TRUE(journal.wait_for_entry("engine:registered#1"));
    threads.start_held(2);
    threads.start_held(1);
    threads.join_held(1);  // the cancelled engine gives up
    threads.join_held(2);  // and the stop thread, which waited for it, ends
    EXPECT_THAT(journal.with_prefix("proxy:"), ElementsAre("proxy:on:127.0.0.1:56784"));
    EXPECT_THAT(journal.with_prefix("engine:start"),
                ElementsAre("engine:start#1:666:/run/test/vpn_conf.conf"));
    EXPECT_EQ(journal.with_prefix("engine:shutdown").size(), 0u);
    EXPECT_EQ(state->read(), S::Connected);

    // A stop after that switches off as before.
    threads.hold = false;
    command("stop_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:end#1"));
    EXPECT_THAT(journal.with_prefix("proxy:"),
                ElementsAre("proxy:on:127.0.0.1:56784", "proxy:off:"));
}

TEST_F(ConnectionTest, ThreadThatCannotBeCreatedLeavesTheStateAsSet) {
    threads.refuse = true;
    command("start_vpn");
    app.run_tasks();
    EXPECT_EQ(state->read(), S::Connecting);
    EXPECT_FALSE(control->engine_thread_alive());
    EXPECT_THAT(reports(), ElementsAre(event("main", S::Connecting), "tray:icon-a"));
}

TEST_F(ConnectionTest, FailedEventInATaskEndsOnlyTheTask) {
    command("start_vpn");
    main->fail_emit = true;
    app.run_tasks();  // "Connected" cannot be emitted; the task ends, the engine thread runs on
    EXPECT_EQ(state->read(), S::Connected);
    EXPECT_TRUE(journal.wait_for_entry("engine:registered#1"));
}

TEST_F(ConnectionTest, QuitStopsTheEngineThenSwitchesOffLast) {
    command("start_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("engine:registered#1"));
    control->quit();
    // quit returns only once the engine thread has ended, and switches the proxy off after that.
    EXPECT_FALSE(control->engine_thread_alive());
    EXPECT_LT(journal.index_of("engine:shutdown:666:found"), journal.index_of("engine:end#1"));
    EXPECT_LT(journal.index_of("engine:end#1"), journal.index_of("proxy:off:"));
    EXPECT_THAT(journal.with_prefix("proxy:"),
                ElementsAre("proxy:on:127.0.0.1:56784", "proxy:off:"));
    // An asked-for end is not reported as a failure.
    threads.join();
    EXPECT_EQ(journal.with_prefix("event:").size(), 2u);
}

TEST_F(ConnectionTest, QuitWhileTheEngineIsSwitchingOnStillEndsWithTheProxyOff) {
    // The engine thread is held inside its switch-on (its query of the current setting).
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int queries = 0;
    backend->on_query([&] {
        std::unique_lock l(m);
        if (queries++ != 0) return;  // only the engine thread's switch-on is held
        journal.add("query:held");
        cv.wait(l, [&] { return release; });
    });
    command("start_vpn");
    app.run_tasks();
    ASSERT_TRUE(journal.wait_for_entry("query:held"));

    std::thread quitter([&] {
        control->quit();
        journal.add("quit:done");
    });
    // A quit that does not wait is done at once; give it the chance, then let the switch-on go on.
    journal.wait_until([](auto& all) { return std::ranges::count(all, "quit:done") > 0; },
                       std::chrono::milliseconds(300));
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    quitter.join();

    EXPECT_FALSE(control->engine_thread_alive());
    const auto writes = journal.with_prefix("proxy:");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "proxy:off:");
    EXPECT_EQ(backend->flags(), system_proxy::PROXY_TYPE_DIRECT);
}

TEST_F(ConnectionTest, UnknownCommandIsRejectedByName) {
    for (const char* name : {"Start_vpn", "start-vpn", "", "set_state"}) {
        std::optional<CommandAnswer> answer;
        dispatch_command(main, name, nlohmann::json::object(),
                         [&](CommandAnswer a) { answer = a; });
        ASSERT_TRUE(answer && !answer->has_value()) << name;
        EXPECT_EQ(answer->error(), fmt::format("command {} not found", name));
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(state->read(), S::Disconnected);
}

TEST_F(ConnectionTest, SetConfigWithoutItsArgumentIsRejectedByTheBridge) {
    for (const auto& args :
         {nlohmann::json::object(), nlohmann::json{{"config", 5}}, nlohmann::json(nullptr)}) {
        std::optional<CommandAnswer> answer;
        dispatch_command(main, "set_config", args, [&](CommandAnswer a) { answer = a; });
        ASSERT_TRUE(answer && !answer->has_value()) << args.dump();
        EXPECT_TRUE(answer->error().starts_with("invalid args `config` for command `set_config`"))
            << answer->error();
    }
}

TEST_F(ConnectionTest, CloseSplashscreenClosesTheSplashAndShowsMain) {
    app.add_window("splashscreen");
    for (int round = 0; round < 2; ++round) {  // the second time there is no splash left
        std::optional<CommandAnswer> answer;
        dispatch_command(main, "close_splashscreen", nlohmann::json::object(),
                         [&](CommandAnswer a) { answer = a; });
        EXPECT_FALSE(answer.has_value()) << "answered before its task ran";
        app.run_tasks();
        ASSERT_TRUE(answer && answer->has_value());
    }
    EXPECT_THAT(journal.entries(), ElementsAre("close:splashscreen", "show:main", "show:main"));
    EXPECT_TRUE(main->visible);
}

}  // namespace
}  // namespace velmorastride::testing
