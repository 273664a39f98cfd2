/*
 * Drives the UDP receive loop end to end: scripted client datagrams go through the SOCKS5 relay
 * wrapper into run_udp_inbound, which hands them to a real NatManager whose outbound side is a
 * fake dispatch. The tests then push replies into the fake outbound datagrams and look at what the
 * scripted socket was asked to send. RelayLoop owns the parts and must have built its relay before
 * a test touches the socket. The loop returns when the script runs out, while the sessions and the
 * reply path can live on until the fakes are closed and the manager is released.
 */
#include "app/inbound/network_listener.h"
#include "app/inbound/udp_inbound.h"

#include "app/nat_fakes.h"
#include "proxy/socks/fakes.h"
#include "proxy/socks/inbound/datagram.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace vintrel;
using namespace vintrel::app;
using vintrel::test::hex;
using vintrel::test::sa;
namespace socks_in = vintrel::proxy::socks::inbound;

namespace {

// Ten minutes is far beyond the ten seconds that eventually waits by default, so no session
// expires from idleness in the middle of a test.
NatOptions long_lived() {
    NatOptions o;
    o.session_timeout = std::chrono::seconds(600);
    o.check_interval = std::chrono::seconds(600);
    return o;
}

// A SOCKS5 relay over a scripted socket, fed into the receive loop with a real NAT manager.
struct RelayLoop {
    boost::asio::io_context ctx;
    // Declared before nat, and so destroyed after it: the dispatch function given to the manager
    // keeps a pointer to this object.
    test::FakeDispatch net;
    std::shared_ptr<NatManager> nat = std::make_shared<NatManager>(net.dispatch(), long_lived());
    std::shared_ptr<socks_in::AssociationTable> table = socks_in::AssociationTable::create();
    // The association is opened for the address both test clients send from; they differ in their
    // port alone.
    socks_in::AssociationTable::Entry entry =
        table->open(boost::asio::ip::make_address("127.0.0.5"));
    std::shared_ptr<test::ScriptedInboundDatagram::Shared> socket;

    proxy::InboundDatagramPtr relay(std::deque<std::pair<Bytes, SocketAddr>> script) {
        auto inner = std::make_unique<test::ScriptedInboundDatagram>();
        inner->shared->incoming = std::move(script);
        // The datagram itself is moved into the relay, so this shared state is the test's
        // remaining way to set errors and read what was sent. It is null until relay has been
        // called.
        socket = inner->shared;
        return std::make_unique<socks_in::SocksInboundDatagram>(std::move(inner), table);
    }
};

TEST(UdpInbound, SkipsABadDatagramKeepsOneSessionPerClientAndFramesReplies) {
    RelayLoop f;
    const auto a = sa("127.0.0.5:6000"), b = sa("127.0.0.5:6001");
    auto dg = f.relay({
        {hex("00 00 00 01 C0 00 02 01 00 07 61 31"), a},  // a1 -> 192.0.2.1:7
        {hex("00 00 00 01 C0"), a},                       // malformed: skipped
        {hex("00 00 00 01 C0 00 02 01 00 07 62 31"), b},  // b1 -> 192.0.2.1:7
        {hex("00 00 00 01 C0 00 02 02 00 08 61 32"), a},  // a2 -> 192.0.2.2:8, same session
    });
    // The closure is a named local because the coroutine reaches its captures through it; it has
    // to live until run_task returns.
    auto body = [&]() -> Task<void> {
        co_await run_udp_inbound(std::nullopt, "socks", std::move(dg),
                                 f.nat);  // returns at the script's end
        EXPECT_TRUE(co_await test::eventually([&] {
            return f.net.datagrams.size() == 2 && f.net.datagrams[0]->sent.size() == 2 &&
                   f.net.datagrams[1]->sent.size() == 1;
        }));
        EXPECT_EQ(f.net.sessions.size(), 2u);
        // EXPECT does not stop the body, and the ASSERT macros use a plain return, which a
        // coroutine may not contain. This check leaves by hand before the indexing below could go
        // out of range.
        if (f.net.datagrams.size() != 2) {
            f.nat.reset();
            co_return;
        }
        EXPECT_EQ(f.net.sessions[0].inbound_tag, "socks");
        EXPECT_EQ(f.net.datagrams[0]->sent[1],
                  std::pair(test::bytes("a2"), SocksAddr(sa("192.0.2.2:8"))));

        // The replies still flow after the loop has returned.
        f.net.datagrams[0]->replies.try_send({test::bytes("r"), SocksAddr(sa("192.0.2.2:8"))});
        f.net.datagrams[1]->replies.try_send({test::bytes("s"), SocksAddr(sa("192.0.2.1:7"))});
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->sent.size() == 2; }));
        // The two replies come from different sessions, so the check goes by client and does not
        // rely on their order.
        for (const auto& sent : f.socket->sent) {
            if (sent.client == a) {
                EXPECT_EQ(sent.payload, hex("00 00 00 01 C0 00 02 02 00 08 72"));
            } else {
                EXPECT_EQ(sent.client, b);
                EXPECT_EQ(sent.payload, hex("00 00 00 01 C0 00 02 01 00 07 73"));
            }
        }
        // Once every session has ended, the send half is closed, once.
        f.net.close_all();
        f.nat.reset();
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->closes == 1; }));
    };
    test::run_task(f.ctx, body());
    // Looked at again after the run, when a second close would show as 2.
    EXPECT_EQ(f.socket->closes, 1);
}

TEST(UdpInbound, AReplyThatCannotReachItsClientDoesNotStopTheOthers) {
    RelayLoop f;
    const auto a = sa("127.0.0.5:6000"), b = sa("127.0.0.5:6001");
    auto dg = f.relay({
        {hex("00 00 00 01 C0 00 02 01 00 07 61"), a},
        {hex("00 00 00 01 C0 00 02 01 00 07 62"), b},
    });
    // Errors are looked up by the client's address text, so a's sends fail while b's still work.
    // The code is a system error, which the downlink treats differently from the plain Other error
    // used further down.
    f.socket->send_errors[a.to_string()] =
        IoError::from_code(std::error_code(EHOSTUNREACH, std::system_category()));
    auto body = [&]() -> Task<void> {
        co_await run_udp_inbound(std::nullopt, "socks", std::move(dg), f.nat);
        EXPECT_TRUE(co_await test::eventually([&] { return f.net.datagrams.size() == 2; }));
        if (f.net.datagrams.size() != 2) {
            f.nat.reset();
            co_return;
        }
        f.net.datagrams[0]->replies.try_send({test::bytes("x"), SocksAddr(sa("192.0.2.1:7"))});
        // Waiting for the failed send first makes sure that y is sent by a downlink which has
        // already met the error.
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->failed_sends == 1; }));
        f.net.datagrams[1]->replies.try_send({test::bytes("y"), SocksAddr(sa("192.0.2.1:7"))});
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->sent.size() == 1; }));
        EXPECT_EQ(f.socket->closes, 0);
        if (!f.socket->sent.empty()) {
            EXPECT_EQ(f.socket->sent[0].client, b);
        }

        // Any other failure ends the downlink: it closes the send half.
        f.socket->send_errors[b.to_string()] = IoError(ErrorKind::Other, "socket gone");
        // Both sessions are still open here, as close_all comes later, so the close that follows
        // can come from the failed send alone.
        f.net.datagrams[1]->replies.try_send({test::bytes("z"), SocksAddr(sa("192.0.2.1:7"))});
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->closes == 1; }));
        f.net.close_all();
        f.nat.reset();
    };
    test::run_task(f.ctx, body());
}

// Replies that are there at once go to their clients without a turn of the downlink. One whose
// client cannot be reached is dropped and the rest of the run still goes; one that would wait
// queues, and the later ones of every session queue behind it; any other failure is left to the
// downlink, which ends.
TEST(UdpInbound, RepliesSentAtOnceSkipAnUnreachableClientAndNeverOvertakeAQueuedOne) {
    RelayLoop f;
    // The fake copies this flag into a datagram when it makes it, so it has to be set before the
    // loop dispatches anything.
    f.net.immediate = true;
    const auto a = sa("127.0.0.5:6000"), b = sa("127.0.0.5:6001");
    auto dg = f.relay({
        {hex("00 00 00 01 C0 00 02 01 00 07 61"), a},
        {hex("00 00 00 01 C0 00 02 01 00 07 62"), b},
    });
    f.socket->immediate = true;
    f.socket->send_errors[a.to_string()] =
        IoError::from_code(std::error_code(EHOSTUNREACH, std::system_category()));
    auto payloads = [&] {
        std::vector<std::pair<Bytes, SocketAddr>> out;
        for (const auto& sent : f.socket->sent) out.emplace_back(sent.payload, sent.client);
        return out;
    };
    auto framed = [](std::string_view p) {
        Bytes out = hex("00 00 00 01 C0 00 02 01 00 07");
        out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const SocksAddr peer(sa("192.0.2.1:7"));
    auto body = [&]() -> Task<void> {
        co_await run_udp_inbound(std::nullopt, "socks", std::move(dg), f.nat);
        EXPECT_TRUE(co_await test::eventually(
            [&] { return f.net.datagrams.size() == 2 && f.net.datagrams[1]->sent.size() == 1; }));
        if (f.net.datagrams.size() != 2) {
            f.nat.reset();
            co_return;
        }
        auto& to_a = f.net.datagrams[0]->replies;
        auto& to_b = f.net.datagrams[1]->replies;
        // There is no co_await between the four pushes, so replies of both sessions are waiting
        // together, with the unreachable client's mixed in between b's.
        to_a.try_send({test::bytes("x1"), peer});
        to_b.try_send({test::bytes("y1"), peer});
        to_a.try_send({test::bytes("x2"), peer});
        to_b.try_send({test::bytes("y2"), peer});
        // x1 and x2 are dropped, which leaves two sends out of four replies, in the order b's were
        // pushed.
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->sent.size() == 2; }));
        EXPECT_EQ(payloads(), (std::vector<std::pair<Bytes, SocketAddr>>{{framed("y1"), b},
                                                                         {framed("y2"), b}}));

        // b's reply, taken first, would wait and is queued; a's, which could go at once, goes
        // behind it.
        f.socket->send_errors.clear();
        // One try is told to wait. y3 uses it up, so x3 would be accepted if it were tried on its
        // own, and its place behind y3 shows that it was queued.
        f.socket->would_block = 1;
        to_b.try_send({test::bytes("y3"), peer});
        to_a.try_send({test::bytes("x3"), peer});
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->sent.size() == 4; }));
        auto got = payloads();
        if (got.size() == 4) {
            EXPECT_EQ(got[2], std::pair(framed("y3"), b));
            EXPECT_EQ(got[3], std::pair(framed("x3"), a));
        }
        // Neither the unreachable client nor the send that had to wait has closed the send half.
        EXPECT_EQ(f.socket->closes, 0);

        // Any other failure ends the downlink: it closes the send half.
        f.socket->send_errors[b.to_string()] = IoError(ErrorKind::Other, "socket gone");
        to_b.try_send({test::bytes("z"), peer});
        EXPECT_TRUE(co_await test::eventually([&] { return f.socket->closes == 1; }));
        f.net.close_all();
        f.nat.reset();
    };
    test::run_task(f.ctx, body());
}

}  // namespace
