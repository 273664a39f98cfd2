/*
 * Builds inbound managers from lists of inbound definitions and checks which network listeners,
 * cat listener and handlers result. Plain protocols give handlers directly, while composite ones
 * look up handlers already built by tag, so their outcome depends on what exists when they are
 * tried. Tests that need special behaviour extend the table from inbound_protocols and pass it as
 * the last argument. Listen addresses are examined in a later step, when network_runners is called
 * on the finished manager.
 */
#include "app/inbound/manager.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "proxy/socks/build.h"
#include "support/ports.h"

namespace vintrel::app {
namespace {

// The defaults describe a usable loopback listener, so a test spells out just the fields it is
// about. Port 0 is how the tests define an inbound that can be an actor but gets no listener.
config::InternalInbound ib(std::string tag, std::string protocol, std::string address = "127.0.0.1",
                           std::uint32_t port = 1080, std::string settings = {}) {
    return {std::move(tag), std::move(protocol), std::move(address), port, std::move(settings)};
}

TEST(InboundManager, TheClientsHttpInbound) {
    // The runners bind the port, so it is a picked one: the client's own 56784 may be held by a
    // suite running beside this one.
    const std::uint16_t port = test::free_port();
    auto m = new_inbound_manager({ib("http", "http", "127.0.0.1", port)}, nullptr, nullptr);
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)->network_listeners.size(), 1u);
    const auto& l = (*m)->network_listeners.at("http");
    EXPECT_EQ(l.address, "127.0.0.1");
    EXPECT_EQ(l.port, port);
    EXPECT_EQ(l.handler->tag(), "http");
    // An HTTP inbound has a stream side and no datagram side, which is why a single runner is
    // expected below.
    EXPECT_TRUE(l.handler->stream());
    EXPECT_FALSE(l.handler->datagram());
    EXPECT_FALSE((*m)->cat_listener);
    auto runners = network_runners(**m);
    ASSERT_TRUE(runners);
    EXPECT_EQ(runners->size(), 1u);
    // Asking for the cat runner when none was configured is an error with its own text, not an
    // empty success.
    auto cat = cat_runner(**m);
    ASSERT_FALSE(cat);
    EXPECT_EQ(cat.error().message, "no cat inbound");
}

TEST(InboundManager, TagsPortsCatAndUnknownProtocols) {
    // Seven definitions leave one network listener. Port 0 gives none, "tun" and the upper-case
    // "HTTP" match no network protocol and are passed over without an error, and cat inbounds go
    // to their own slot, where the last one stays.
    auto m = new_inbound_manager(
        {ib("a", "http", "127.0.0.1", 1000), ib("a", "http", "127.0.0.2", 70000),
         ib("actor-only", "http", "127.0.0.1", 0), ib("t", "tun"), ib("Caps", "HTTP"),
         ib("c1", "cat", "1.1.1.1"), ib("c2", "cat", "2.2.2.2")},
        nullptr, nullptr);
    ASSERT_TRUE(m);
    auto& listeners = (*m)->network_listeners;
    ASSERT_EQ(listeners.size(), 1u);
    // The later inbound of a tag wins; a port keeps its low 16 bits.
    EXPECT_EQ(listeners.at("a").address, "127.0.0.2");
    // 70000 - 65536 = 4464, the value left in 16 bits.
    EXPECT_EQ(listeners.at("a").port, 4464);
    ASSERT_TRUE((*m)->cat_listener);
    EXPECT_EQ((*m)->cat_listener->inbound.tag, "c2");
    EXPECT_EQ((*m)->cat_listener->inbound.address, "2.2.2.2");
}

// The manager itself is built without looking at the address; the host name is refused when the
// runners are made.
TEST(InboundManager, ABadListenAddressFailsTheRunners) {
    auto m = new_inbound_manager({ib("h", "http", "localhost", 8080)}, nullptr, nullptr);
    ASSERT_TRUE(m);
    auto r = network_runners(**m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid IP address syntax");
}

// A chain-like composite for the tests: its settings name one actor; it exists once that actor does.
InboundProtocols with_link() {
    auto p = inbound_protocols();
    p.composite.push_back(
        {"link",
         [](const config::InternalInbound& in,
            const InboundHandlerMap& built) -> Result<std::optional<InboundSides>> {
             // A builder has three outcomes: an error ends the whole build, an empty optional
             // means the actor is not there yet and may be tried again, and a value is the
             // finished pair of sides.
             if (in.settings == "bad")
                 return fail_other("invalid [" + in.tag + "] inbound settings: x");
             auto actors = find_inbound_actors(built, {in.settings});
             if (actors.empty()) return std::optional<InboundSides>{};
             // The link shares its actor's stream side and has no datagram side. The actor must
             // have a stream, since the optional is dereferenced unchecked.
             return std::optional<InboundSides>{InboundSides{*actors[0]->stream(), nullptr}};
         }});
    // A plain protocol that fails when constructed, to compare with a composite that fails on its
    // settings.
    p.plain.push_back({"failing", [](const config::InternalInbound&) -> Result<InboundSides> {
                           return fail_other("invalid cert");
                       }});
    return p;
}

TEST(InboundManager, CompositesResolveOneForwardLinkPerSweep) {
    // Each link names the one after it, the worst order for a pass from front to back. The first
    // sweep can build E, the second D, the third C and the fourth B; A would need a fifth and is
    // left out. "base" is an actor without a listener because its port is 0, and "lost" can't be
    // resolved in any number of sweeps.
    std::vector<config::InternalInbound> list = {
        ib("A", "link", "127.0.0.1", 1, "B"),          ib("B", "link", "127.0.0.1", 2, "C"),
        ib("C", "link", "127.0.0.1", 3, "D"),          ib("D", "link", "127.0.0.1", 4, "E"),
        ib("E", "link", "127.0.0.1", 5, "base"),       ib("base", "http", "127.0.0.1", 0),
        ib("lost", "link", "127.0.0.1", 6, "nowhere"),
    };
    auto m = new_inbound_manager(list, nullptr, nullptr, with_link());
    ASSERT_TRUE(m);
    auto& l = (*m)->network_listeners;
    for (const char* built : {"B", "C", "D", "E"}) EXPECT_TRUE(l.contains(built)) << built;
    for (const char* never : {"A", "base", "lost"}) EXPECT_FALSE(l.contains(never)) << never;
}

// One bad inbound fails the manager even beside a good one, whichever comes first in the list. The
// builder's message is passed on as it is: "[x]" appears because the link put it there, and
// "invalid cert" carries no tag.
TEST(InboundManager, ASettingsFailureEndsTheBuild) {
    auto bad = new_inbound_manager({ib("h", "http"), ib("x", "link", "127.0.0.1", 1, "bad")},
                                   nullptr, nullptr, with_link());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid [x] inbound settings: x");
    auto ctor =
        new_inbound_manager({ib("f", "failing"), ib("h", "http")}, nullptr, nullptr, with_link());
    ASSERT_FALSE(ctor);
    EXPECT_EQ(ctor.error().message, "invalid cert");
}

std::string chain_of(std::vector<std::string> actors) {
    config::settings::InternalChainInboundSettings s;
    for (auto& a : actors) s.add_actors(a);
    return config::encode_settings(s);
}

// A chain has the sides of the first actor found, and only those; actor tags that name nothing
// are left out, and a chain none of whose actors exists gets nothing.
TEST(InboundManager, AChainTakesTheSidesOfItsFirstActorFound) {
    auto p = inbound_protocols();
    // The datagram side of a SOCKS5 inbound, alone.
    p.plain.push_back(
        {"datagram-only", [](const config::InternalInbound& in) -> Result<InboundSides> {
             auto socks = proxy::socks::build_inbound(in);
             if (!socks) return fail(std::move(socks.error()));
             // Only the datagram half is passed on, giving an actor whose missing stream side a
             // chain must not fill from a later actor.
             return InboundSides{nullptr, std::move(socks->datagram)};
         }});
    // The stream and datagram expectations count only for a chain that is built. With "http"
    // before "socks", the chain has no datagram side although the second actor has one.
    struct Case {
        std::vector<std::string> actors;
        bool built, stream, datagram;
    } cases[] = {
        {{"http", "socks"}, true, true, false}, {{"socks", "http"}, true, true, true},
        {{"dgram", "http"}, true, false, true}, {{"nowhere", "dgram", "http"}, true, false, true},
        {{"nowhere"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.actors));
        auto m = new_inbound_manager(
            {ib("http", "http", "127.0.0.1", 0), ib("socks", "socks", "127.0.0.1", 0),
             ib("dgram", "datagram-only", "127.0.0.1", 0),
             ib("node", "chain", "127.0.0.1", 443, chain_of(c.actors))},
            nullptr, nullptr, p);
        ASSERT_TRUE(m);
        auto& l = (*m)->network_listeners;
        // Has to stop the test on a mismatch, because the lookups below throw for a tag that is
        // absent.
        ASSERT_EQ(l.contains("node"), c.built);
        if (!c.built) continue;
        EXPECT_EQ(bool(l.at("node").handler->stream()), c.stream);
        EXPECT_EQ(bool(l.at("node").handler->datagram()), c.datagram);
    }
}

// Settings that do not decode name the inbound for shadowsocks, chain and amux, not for the others.
TEST(InboundManager, UndecodableSettingsNameTheirInbound) {
    const std::string garbage = "\xff\xff\xff";
    for (const char* protocol : {"shadowsocks", "chain", "amux"}) {
        auto m =
            new_inbound_manager({ib("x", protocol, "127.0.0.1", 1, garbage)}, nullptr, nullptr);
        ASSERT_FALSE(m) << protocol;
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the decoder's own text free.
        EXPECT_EQ(m.error().message.rfind("invalid [x] inbound settings: ", 0), 0u)
            << m.error().message;
    }
    auto ws = new_inbound_manager({ib("x", "ws", "127.0.0.1", 1, garbage)}, nullptr, nullptr);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message.find("invalid [x]"), std::string::npos) << ws.error().message;
}

// An amux inbound is built over the actors found; a tag that names nothing is left out.
TEST(InboundManager, AMuxIsBuiltOverTheActorsFound) {
    // The only actor named does not exist, yet the listener is built, unlike a chain in the same
    // position, which gets none.
    config::settings::InternalAMuxInboundSettings s;
    s.add_actors("nowhere");
    auto m = new_inbound_manager({ib("node", "amux", "127.0.0.1", 443, config::encode_settings(s))},
                                 nullptr, nullptr);
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->network_listeners.contains("node"));
    EXPECT_TRUE((*m)->network_listeners.at("node").handler->stream());
}

}  // namespace
}  // namespace vintrel::app
