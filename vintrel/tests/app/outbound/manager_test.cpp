/*
 * These tests build outbound managers from small hand-written lists and check which tags get a
 * handler, which tag is the default, and what error or log lines come out. Results are read
 * through the inner member of what new_outbound_manager returns, and reload_outbounds then changes
 * that same object in place. Several tests pass the protocol table from with_group, whose extra
 * entries turn plain strings into dependencies between outbounds or into decode failures. Only the
 * last test runs an io_context, because it has to see a background task end.
 */
#include "app/outbound/manager.h"

#include "app/fakes.h"
#include "common/race.h"
#include "config/settings.h"
#include "proxy/direct/stream.h"
#include "support/run_task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vintrel::app {
namespace {

config::InternalOutbound ob(std::string tag, std::string protocol, std::string settings = {}) {
    return {std::move(tag), std::move(protocol), std::move(settings)};
}

// The outbounds built here never resolve or dial by themselves.
SharedDnsClient dns() {
    return nullptr;
}

// Empty pieces are kept: "Mid,Direct" gives two tags, and "a," gives "a" and "". Empty settings
// give no tags at all, which build_group relies on to recognise a group without actors.
std::vector<std::string> split_actors(const std::string& settings) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The start may equal the size after a trailing comma, and substr accepts that position.
    // Without the emptiness test, "" would produce one empty tag instead of none.
    while (start <= settings.size() && !settings.empty()) {
        auto comma = settings.find(',', start);
        out.push_back(
            settings.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// A composed protocol for the tests: its settings are the actor tags joined by ",", and it needs
// at least one; "bad" settings fail to decode.
Result<std::optional<ComposedOutbound>> build_group(const config::InternalOutbound& o,
                                                    const SharedDnsClient&,
                                                    const OutboundHandlerMap& built,
                                                    const boost::asio::any_io_executor&) {
    // The three outcomes mean different things to the manager: an error ends the whole build, an
    // empty optional leaves just this outbound unbuilt for now, and a value completes it.
    if (o.settings == "bad") return fail(invalid_outbound_settings(o.tag, "truncated message"));
    auto tags = split_actors(o.settings);
    if (tags.empty()) return std::optional<ComposedOutbound>{};
    auto actors = find_actors(built, tags);
    // An actor that is merely not built yet and one that does not exist give the same empty
    // result, so a cycle or a missing tag shows up only as an outbound that never gets a handler.
    if (!actors) return std::optional<ComposedOutbound>{};
    ComposedOutbound c;
    // The actors found are not wired in. A direct stream is enough, since the tests look only at
    // whether the handler exists and at its colour.
    c.sides.stream = std::make_unique<proxy::direct::DirectOutboundStreamHandler>();
    c.actor_tags = tags;
    return std::optional<ComposedOutbound>{std::move(c)};
}

OutboundProtocols with_group() {
    // The group and failing entries are appended to the standard table, so direct and drop still
    // resolve in tests that use this one.
    auto p = outbound_protocols();
    p.composed.push_back({"group", build_group});
    p.plain.push_back(
        {"failing",
         [](const config::InternalOutbound& o, const SharedDnsClient&) -> Result<OutboundSides> {
             return fail(invalid_outbound_settings(o.tag, "invalid wire type"));
         }});
    return p;
}

TEST(OutboundManager, PlainOutboundsAndTheDefault) {
    auto m =
        new_outbound_manager({ob("Direct", "direct"), ob("Reject", "drop"), ob("Direct2", "direct"),
                              ob("Caps", "Direct"), ob("Sel", "select")},
                             dns());
    ASSERT_TRUE(m);
    const auto& om = (*m)->inner;
    EXPECT_EQ(om.default_handler(), "Direct");
    auto direct = om.get_handler("Direct");
    ASSERT_TRUE(direct);
    // The colour tells which kind of builder made the record: 32 for direct, 31 for drop, and 35
    // for the composed group in later tests.
    EXPECT_EQ(direct->color().ansi_code(), "32");
    EXPECT_TRUE(direct->stream() && direct->datagram());
    EXPECT_EQ(om.get_handler("Reject")->color().ansi_code(), "31");
    // Identical protocol and settings share one record, which keeps its first tag.
    EXPECT_EQ(om.get_handler("Direct2"), direct);
    EXPECT_EQ(om.get_handler("Direct2")->tag(), "Direct");
    // Names compare exactly; unknown protocols are passed over in silence.
    EXPECT_FALSE(om.get_handler("Caps"));
    EXPECT_FALSE(om.get_handler("Sel"));
    EXPECT_FALSE(om.get_handler("nope"));
}

TEST(OutboundManager, DefaultIsTheFirstOutboundEvenWhenNeverBuilt) {
    // The default is taken from the first list entry by name alone, so a default tag may have no
    // handler behind it. An empty list is accepted here and gives no default, whereas a reload
    // with an empty list is refused.
    auto m = new_outbound_manager({ob("Sel", "select"), ob("Direct", "direct")}, dns());
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->inner.default_handler(), "Sel");
    EXPECT_FALSE((*m)->inner.get_handler("Sel"));
    auto empty = new_outbound_manager({}, dns());
    ASSERT_TRUE(empty);
    EXPECT_FALSE((*empty)->inner.default_handler());
    EXPECT_TRUE((*empty)->inner.handlers().empty());
}

TEST(OutboundManager, ComposedOutboundsWaitForTheirActors) {
    // Listed before what they stand on; nested; a cycle; a missing actor; no actors at all.
    std::vector<config::InternalOutbound> list = {
        ob("Proxy", "group", "Mid,Direct"), ob("Mid", "group", "Leaf"),
        ob("Leaf", "group", "Direct"),      ob("CycA", "group", "CycB"),
        ob("CycB", "group", "CycA"),        ob("Lost", "group", "Nowhere"),
        ob("Empty", "group", ""),           ob("Direct", "direct"),
    };
    // Direct is plain and exists before the groups are tried. The first sweep can then build only
    // Leaf, the second Mid, and the third Proxy, which is listed before the Mid it needs.
    auto m = new_outbound_manager(list, dns(), with_group());
    ASSERT_TRUE(m);
    const auto& om = (*m)->inner;
    EXPECT_EQ(om.default_handler(), "Proxy");
    for (const char* built : {"Proxy", "Mid", "Leaf", "Direct"})
        EXPECT_TRUE(om.get_handler(built)) << built;
    for (const char* never : {"CycA", "CycB", "Lost", "Empty"})
        EXPECT_FALSE(om.get_handler(never)) << never;
    EXPECT_EQ(om.get_handler("Proxy")->color().ansi_code(), "35");
    // A plain protocol is built before a composed one of the same tag.
    auto dup = new_outbound_manager({ob("X", "group", "D"), ob("X", "drop"), ob("D", "direct")},
                                    dns(), with_group());
    ASSERT_TRUE(dup);
    EXPECT_EQ((*dup)->inner.get_handler("X")->color().ansi_code(), "31");
}

TEST(OutboundManager, ADeepReverseNestingResolvesWithinThePasses) {
    // Each level waits one sweep for the next; 4 passes of 8 sweeps resolve 32 levels.
    std::vector<config::InternalOutbound> list;
    const int depth = 33;
    for (int i = 0; i < depth; ++i)
        list.push_back(ob("g" + std::to_string(i), "group", "g" + std::to_string(i + 1)));
    list.push_back(ob("g" + std::to_string(depth), "direct"));
    // The first sweep builds g32, which stands on the direct g33, and sweep n builds g(33-n).
    // Sweep 32 reaches g1, so g0 would need a 33rd.
    auto m = new_outbound_manager(list, dns(), with_group());
    ASSERT_TRUE(m);
    EXPECT_TRUE((*m)->inner.get_handler("g1"));
    EXPECT_FALSE((*m)->inner.get_handler("g0"));
}

TEST(OutboundManager, ASettingsFailureEndsTheBuild) {
    // Direct could be built, yet the error from G discards the whole manager. This differs from a
    // missing actor, which costs only the outbound that names it.
    auto bad = new_outbound_manager({ob("Direct", "direct"), ob("G", "group", "bad")}, dns(),
                                    with_group());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid [G] outbound settings: truncated message");
    auto plain = new_outbound_manager({ob("F", "failing")}, dns(), with_group());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "invalid [F] outbound settings: invalid wire type");
}

TEST(OutboundManager, GroupsWithoutActorsAreLeftUnbuiltWithAWarning) {
    // The capture has to exist before the manager is built, because the expected lines are logged
    // during construction.
    testing::LogCapture log;
    config::settings::InternalFailOverOutboundSettings failover_off;
    failover_off.set_failover(false);
    config::settings::InternalFailOverOutboundSettings with_last_resort;
    // Direct exists in this list, but a last resort does not count as an actor, so L stays unbuilt
    // like the others.
    with_last_resort.set_last_resort("Direct");
    config::settings::InternalStaticOutboundSettings static_rr;
    static_rr.set_method("rr");
    auto m = new_outbound_manager(
        {ob("T", "tryall",
            config::encode_settings(config::settings::InternalTryAllOutboundSettings{})),
         ob("S", "static", config::encode_settings(static_rr)),
         ob("F", "failover", config::encode_settings(failover_off)),
         ob("L", "failover", config::encode_settings(with_last_resort)), ob("Direct", "direct")},
        dns());
    ASSERT_TRUE(m) << m.error().message;
    const auto& om = (*m)->inner;
    for (const char* unbuilt : {"T", "S", "F", "L"})
        EXPECT_FALSE(om.get_handler(unbuilt)) << unbuilt;
    EXPECT_TRUE(om.get_handler("Direct"));
    // Still the default: sessions no rule routes fail as for any missing handler.
    EXPECT_EQ(om.default_handler(), "T");
    // One line each, for all the passes and sweeps.
    EXPECT_EQ(log.messages("vintrel::app::outbound::manager"),
              (std::vector<std::string>{
                  "outbound [T] left unbuilt: no actors", "outbound [S] left unbuilt: no actors",
                  "outbound [F] left unbuilt: no actors", "outbound [L] left unbuilt: no actors",
                  "default handler [T]", "add handler [Direct]"}));
}

TEST(OutboundManager, AReloadThatBuildsNothingKeepsTheRunningHandlers) {
    auto m = new_outbound_manager({ob("Direct", "direct")}, dns());
    ASSERT_TRUE(m);
    auto& om = (*m)->inner;
    const auto direct = om.get_handler("Direct");
    // Both an empty list and a list with only unknown protocols leave nothing built, and both must
    // be refused before the running state is touched.
    for (const auto& list : {std::vector<config::InternalOutbound>{},
                             std::vector<config::InternalOutbound>{ob("Sel", "select"),
                                                                   ob("G", "chain-of-nothing")}}) {
        auto r = reload_outbounds(om, list, dns());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "no outbound in the configuration");
        EXPECT_EQ(om.get_handler("Direct"), direct);
        EXPECT_EQ(om.default_handler(), "Direct");
    }
}

TEST(OutboundManager, ReloadSwapsOnlyOnSuccessAndAbortsTheOldTasks) {
    boost::asio::io_context io;
    // The sleep is far longer than the test, so the task can finish here only by being aborted.
    auto forever = []() -> Task<void> { co_await common::sleep_for(std::chrono::hours(1)); };
    auto handle = common::spawn_abortable(io.get_executor(), forever());
    OutboundProtocols p = with_group();
    p.plain.push_back(
        {"tasked",
         [&](const config::InternalOutbound&, const SharedDnsClient&) -> Result<OutboundSides> {
             OutboundSides s;
             s.stream = std::make_unique<proxy::direct::DirectOutboundStreamHandler>();
             // Handing over the handle ties the task to the built outbound, which lets the manager
             // abort it when that outbound is replaced.
             s.abort_handles.push_back(handle);
             return s;
         }});
    auto m = new_outbound_manager({ob("T", "tasked")}, dns(), p);
    ASSERT_TRUE(m);
    auto& om = (*m)->inner;
    // Polling starts the task and runs it up to its sleep without blocking, so the check below
    // sees a task that is really under way.
    io.poll();
    EXPECT_FALSE(handle.is_finished());

    // Direct is valid, but G fails, so T must stay the default with its handler in place. The poll
    // afterwards gives a mistaken abort the chance to show.
    auto failed = reload_outbounds(om, {ob("Direct", "direct"), ob("G", "group", "bad")}, dns(), p);
    ASSERT_FALSE(failed);
    EXPECT_EQ(om.default_handler(), "T");
    EXPECT_TRUE(om.get_handler("T"));
    io.poll();
    EXPECT_FALSE(handle.is_finished());

    ASSERT_TRUE(reload_outbounds(om, {ob("Direct", "direct")}, dns(), p));
    EXPECT_EQ(om.default_handler(), "Direct");
    EXPECT_FALSE(om.get_handler("T"));
    // An abort takes effect only when the loop runs. The five-second limit is well short of the
    // one-hour sleep, so a finished handle proves the abort and not an expired timer.
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(handle.is_finished());
}

}  // namespace
}  // namespace vintrel::app
