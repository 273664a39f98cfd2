#include "proxy/static/outbound.h"

#include "app/outbound/manager.h"
#include "config/settings.h"
#include "proxy/scripted_actors.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace vintrel::proxy::static_ {
namespace {

using test::name_of;
using test::script;
using test::scripted_actor;

class StaticTest : public ::testing::Test {
protected:
    boost::asio::io_context ctx;
    Actors three{scripted_actor("a0", script()), scripted_actor("a1", script()),
                 scripted_actor("a2", script())};

    StaticOutboundStreamHandler stream_side(std::string_view method, Actors actors = {}) {
        return StaticOutboundStreamHandler(
            *new_static_handler(actors.empty() ? three : actors, method));
    }
    std::string next_stream(const StaticOutboundStreamHandler& h) {
        auto r = test::run_task(ctx, h.handle(new_default_session(), nullptr, nullptr));
        return r ? name_of(*r) : r.error().message;
    }
    std::string next_datagram(const StaticOutboundDatagramHandler& h) {
        auto r = test::run_task(ctx, h.handle(new_default_session(), std::nullopt));
        return r ? name_of(*r) : r.error().message;
    }
};

TEST_F(StaticTest, RoundRobinCountsEachSideApart) {
    auto s = stream_side("rr");
    StaticOutboundDatagramHandler d(*new_static_handler(three, "rr"));
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(next_stream(s));
    EXPECT_EQ(seen, (std::vector<std::string>{"a0", "a1", "a2", "a0", "a1"}));
    EXPECT_EQ(next_datagram(d), "a0");
    EXPECT_EQ(next_datagram(d), "a1");
    EXPECT_EQ(next_stream(s), "a2");

    auto one = stream_side("rr", {three[1]});
    EXPECT_EQ(next_stream(one), "a1");
    EXPECT_EQ(one.index(), 0u);
}

TEST_F(StaticTest, RandomOnceStaysAndRandomNamesTheNextPick) {
    auto once = stream_side("random-once");
    const auto first = next_stream(once);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(next_stream(once), first);

    // Actors that name different servers, so connect_address shows which one comes next.
    Actors named;
    for (int i = 0; i < 3; ++i) {
        named.push_back(scripted_actor(
            "n" + std::to_string(i),
            script({}, {},
                   ConnectAddress::server(Network::Tcp, "127.0.0." + std::to_string(i + 1), 80))));
    }
    auto random = stream_side("random", named);
    for (int i = 0; i < 10; ++i) {
        const auto announced = random.connect_address().address;
        const auto taken = next_stream(random);
        EXPECT_EQ("127.0.0." + std::to_string(taken.back() - '0' + 1), announced);
    }
}

TEST_F(StaticTest, MethodsAreComparedExactly) {
    for (std::string_view bad : {"RR", "round-robin", "", "random "}) {
        auto r = new_static_handler(three, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "unknown method");
    }
    auto empty = new_static_handler({}, "rr");
    ASSERT_FALSE(empty);

    // Through the manager the load fails with the outbound's tag.
    config::settings::InternalStaticOutboundSettings s;
    s.add_actors("Direct");
    s.set_method("RR");
    auto m = app::new_outbound_manager(
        {{"Direct", "direct", ""}, {"S", "static", config::encode_settings(s)}}, nullptr);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "invalid [S] outbound settings: unknown method");
}

TEST_F(StaticTest, AnActorWithoutTheSideNeeded) {
    auto udp_only = scripted_actor(
        "u", script({}, {}, ConnectAddress::server(Network::Udp, "127.0.0.1", 53)), false);
    auto s = stream_side("rr", {udp_only});
    EXPECT_EQ(s.connect_address(), ConnectAddress::server(Network::Udp, "127.0.0.1", 53));
    EXPECT_EQ(next_stream(s), "no tcp handler");
}

}  // namespace
}  // namespace vintrel::proxy::static_
