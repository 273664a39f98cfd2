/*
 * Exercises the network listener from binding its sockets to handing sessions to a dispatch
 * function. A connection is accepted, passed through the inbound handler's handshake, and then
 * dispatched as a session with its stream, served as a sequence of inner streams, or ended. The
 * tests act as the client over loopback and record what reaches the dispatch, often on the same
 * io_context as the server side. Several accept connections themselves, so that they can choose
 * the handshake deadline or keep a pointer to the connection's new tunnel.
 */
#include "app/inbound/network_listener.h"

#include "common/race.h"
#include "common/tcp_stream.h"
#include "app/fakes.h"
#include "proxy/http/inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace vintrel::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Errors come back as the first tuple element instead of being thrown, so an expected end, reset
// or cancellation can be handled in place.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A listening socket on a port of the system's choosing, as the listener binds it at the start.
common::BoundSocket bound_loopback() {
    auto b = common::bind_tcp_listener(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A helper returning a value cannot use the ASSERT macros, so a failed bind is thrown and
    // fails the calling test.
    if (!b) throw std::runtime_error(b.error().message);
    return std::move(*b);
}

// Shared between the test and the dispatch, so the record stays alive while a detached connection
// task still holds it.
struct Seen {
    std::vector<Session> sessions;
};

// Records each dispatched session, answers "ok:" + what the client sent, and ends its side.
StreamDispatch echo_dispatch(std::shared_ptr<Seen> seen) {
    return [seen](Session s, ProxyStreamPtr stream) -> Task<void> {
        // The inner lambda captures nothing and takes everything as parameters, which are kept in
        // the coroutine's frame. Captures would live in the lambda object, which is gone before
        // the task finishes.
        return [](std::shared_ptr<Seen> seen, Session s, ProxyStreamPtr stream) -> Task<void> {
            seen->sessions.push_back(s);
            std::array<std::uint8_t, 256> buf;
            // One read of at most 256 bytes decides the reply, so a client's message has to arrive
            // in a single piece to be echoed whole. A failed read gives a bare "ok:".
            auto n = co_await stream->read(buf);
            std::string reply =
                "ok:" +
                (n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : "");
            co_await write_all(
                *stream,
                ConstByteSpan(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
            co_await stream->shutdown();
            // Wait for the client's end, as a relay does.
            while (true) {
                auto m = co_await stream->read(buf);
                if (!m || *m == 0) break;
            }
        }(seen, std::move(s), std::move(stream));
    };
}

proxy::AnyInboundHandler http_handler(std::string tag = "http") {
    // The null third argument means no datagram side, which is what makes this handler yield a
    // single runner.
    return std::make_shared<proxy::InboundHandler>(
        std::move(tag), std::make_shared<proxy::http::HttpInboundStreamHandler>(), nullptr);
}

Task<tcp::socket> connect_to(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    // The listener binds when its runner first runs: retry briefly until it accepts.
    for (int i = 0; i < 200; ++i) {
        // Each attempt gets a new socket, since one whose connect failed is not reliably usable
        // for another. 200 attempts with 10 ms pauses give the listener about two seconds.
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
        if (!ec) co_return s;
        co_await common::sleep_for(10ms);
    }
    throw std::runtime_error("listener never accepted");
}

// What the client receives until the end, and how the end came (eof or reset).
Task<std::pair<std::string, boost::system::error_code>> read_to_end(tcp::socket& s) {
    std::string out;
    std::array<char, 256> buf;
    while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
        // Appending comes before the check of ec, so whatever was received counts even on the
        // round that ends the loop.
        out.append(buf.data(), n);
        if (ec) co_return std::pair{out, ec};
    }
}

TEST(NetworkListener, RunnersFollowTheHandlerSides) {
    // Port 0 lets the system choose, so the repeated calls below do not compete for one port.
    NetworkInboundListener l{"127.0.0.1", 0, http_handler(), nullptr, nullptr};
    auto r = listen_network_inbound(l);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    // Needed just for its presence: the number of runners follows from which sides exist, and no
    // datagram is handled here.
    struct NoDatagram final : proxy::InboundDatagramHandler {
        Task<Result<proxy::InboundTransport>> handle(proxy::InboundDatagramPtr) const override {
            co_return fail_other("x");
        }
    };
    l.handler = std::make_shared<proxy::InboundHandler>(
        "s", std::make_shared<proxy::http::HttpInboundStreamHandler>(),
        std::make_shared<NoDatagram>());
    EXPECT_EQ(listen_network_inbound(l)->size(), 2u);
    l.handler = std::make_shared<proxy::InboundHandler>("none", nullptr, nullptr);
    // A handler with no sides is not an error; it simply yields no runners.
    EXPECT_EQ(listen_network_inbound(l)->size(), 0u);
    // The listen address must be a bare IP literal. A host name, brackets, an added port, a zone
    // suffix and an empty string are all refused with the same text.
    for (const char* bad : {"localhost", "[::1]", "127.0.0.1:80", "fe80::1%1", ""}) {
        l.address = bad;
        auto e = listen_network_inbound(l);
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().message, "invalid IP address syntax");
    }
    l.address = "::1";
    EXPECT_TRUE(listen_network_inbound(l));
}

TEST(NetworkListener, AcceptedConnectionBecomesASessionAndEndsInOrder) {
    asio::io_context io;
    auto seen = std::make_shared<Seen>();
    auto bound = bound_loopback();
    // The port is read before bound is moved into the listener's task. As the socket is already
    // bound, the client knows where to connect before that task first runs.
    const auto port = bound.tcp_endpoint().port();
    asio::co_spawn(io,
                   run_tcp_listener(std::move(bound), http_handler(), echo_dispatch(seen), nullptr),
                   asio::detached);
    // The coroutine reads port through the lambda object, a temporary that lasts until the end of
    // this statement. That is long enough because run_task returns only with the coroutine's
    // result.
    auto [client_addr, got] = testing::run_task(
        io,
        [port]() -> Task<std::pair<SocketAddr, std::pair<std::string, boost::system::error_code>>> {
            auto s = co_await connect_to(port);
            // The payload is sent together with the request head, so the expected "ok:hello" also
            // shows that bytes following the head reach the dispatched stream.
            std::string req = "CONNECT a.test:443 HTTP/1.1\r\n\r\nhello";
            co_await asio::async_write(s, asio::buffer(req), kUseTuple);
            // Closes only the sending direction: the dispatch sees the end of input it waits for
            // after replying, while the client can still read the reply.
            s.shutdown(tcp::socket::shutdown_send);
            auto r = co_await read_to_end(s);
            // The local endpoint is taken while the socket is open; it must equal the source the
            // server recorded for the session.
            co_return std::pair{SocketAddr(s.local_endpoint()), r};
        }());
    EXPECT_EQ(got.first, "HTTP/1.1 200 Connection established\r\n\r\nok:hello");
    // An orderly end of both sides closes normally: no reset that could cut the reply's tail.
    EXPECT_EQ(got.second, asio::error::eof);
    ASSERT_EQ(seen->sessions.size(), 1u);
    const auto& s = seen->sessions[0];
    EXPECT_EQ(s.network, Network::Tcp);
    EXPECT_EQ(s.inbound_tag, "http");
    EXPECT_EQ(s.source, client_addr);
    EXPECT_EQ(s.local_addr, SocketAddr(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_EQ(s.destination, SocksAddr::domain_unchecked("a.test", 443));
}

TEST(NetworkListener, FailedOrSilentHandshakesAreReset) {
    asio::io_context io;
    auto seen = std::make_shared<Seen>();
    // The test accepts connections itself so that it can pass a 300 ms handshake deadline.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    // Each accepted connection gets the handshake with a short deadline.
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            for (;;) {
                auto [ec, c] = co_await acceptor.async_accept(kUseTuple);
                if (ec) co_return;
                asio::co_spawn(
                    io,
                    handle_inbound_stream(std::make_unique<AcceptedStream>(std::move(c)),
                                          http_handler(), echo_dispatch(seen), nullptr, 300ms),
                    asio::detached);
            }
        },
        asio::detached);

    auto start = std::chrono::steady_clock::now();
    auto silent =
        testing::run_task(io, [port]() -> Task<std::pair<std::string, boost::system::error_code>> {
            auto s = co_await connect_to(port);
            co_return co_await read_to_end(s);
        }());
    // The clock starts before the connect, which can only lengthen the measured time. The bound is
    // 10 ms under the deadline to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_EQ(silent.first, "");
    EXPECT_EQ(silent.second, asio::error::connection_reset);

    auto garbage =
        testing::run_task(io, [port]() -> Task<std::pair<std::string, boost::system::error_code>> {
            auto s = co_await connect_to(port);
            // A plain path is neither a CONNECT nor an absolute address, so the HTTP handler
            // cannot tell where to go. The client gets a reset with no response text before it.
            std::string req = "GET /no-proxy-form HTTP/1.1\r\n\r\n";
            co_await asio::async_write(s, asio::buffer(req), kUseTuple);
            co_return co_await read_to_end(s);
        }());
    EXPECT_EQ(garbage.first, "");
    EXPECT_EQ(garbage.second, asio::error::connection_reset);
    // Neither the silent client nor the refused request got as far as the dispatch.
    EXPECT_TRUE(seen->sessions.empty());
}

// An accepted connection's new tunnel counts from the accept, not while its client has sent
// nothing, again from the first byte; the dispatch reaches it through the stream the inbound made
// of the connection.
TEST(NetworkListener, ANewTunnelCountsFromTheClientsFirstByteAndReachesTheDispatch) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    // The tunnel belongs to the accepted stream. After the run this pointer and the one from the
    // dispatch are only compared, not followed, since the stream may be gone by then.
    common::NewTunnel* accepted_tunnel = nullptr;
    bool counted_at_accept = false;
    common::NewTunnel* handed = nullptr;
    bool counted_at_dispatch = false;
    // Not a coroutine itself, so both values are recorded at the moment of the call, while the
    // stream is still held. It then returns a task that finishes at once.
    StreamDispatch dispatch = [&](Session, ProxyStreamPtr s) -> Task<void> {
        handed = s->new_tunnel();
        counted_at_dispatch = handed && handed->active();
        return []() -> Task<void> { co_return; }();
    };
    bool held_while_silent = testing::run_task(io, [&]() -> Task<bool> {
        // The connect can complete before the accept is issued, because the system queues
        // connections for a listening socket. That lets one coroutine play both sides in turn.
        auto client = co_await connect_to(port);
        auto [ec, c] = co_await acceptor.async_accept(kUseTuple);
        if (ec) co_return false;
        auto accepted = std::make_unique<AcceptedStream>(std::move(c));
        // Fetched before the stream is moved into the handler, after which the test has no other
        // way to reach it.
        accepted_tunnel = accepted->new_tunnel();
        counted_at_accept = accepted_tunnel->active();
        // Runs as a separate task so that the client below can stay silent and then speak while
        // the handshake waits. The 10 s deadline is longer than the 5 s for which the silent phase
        // is polled.
        asio::co_spawn(
            io, handle_inbound_stream(std::move(accepted), http_handler(), dispatch, nullptr, 10s),
            asio::detached);
        bool held = false;
        // Polls up to 1000 times at 5 ms, about five seconds, and stops as soon as the tunnel is
        // no longer counted. The client must send nothing until then.
        for (int i = 0; i < 1000 && !held; ++i) {
            co_await common::sleep_for(5ms);
            held = !accepted_tunnel->active();
        }
        std::string req = "CONNECT a.test:443 HTTP/1.1\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(req), kUseTuple);
        // handed is set inside the dispatch, so a non-null value means the handshake is over. The
        // same five-second limit turns a missing dispatch into failed checks instead of a hang.
        for (int i = 0; i < 1000 && !handed; ++i) co_await common::sleep_for(5ms);
        co_return held;
    }());
    EXPECT_TRUE(counted_at_accept);
    EXPECT_TRUE(held_while_silent);
    // The same object, not an equal one: the stream built by the HTTP handler passes on the tunnel
    // of the connection beneath it.
    EXPECT_EQ(handed, accepted_tunnel);
    EXPECT_TRUE(counted_at_dispatch);
}

// A handshake that gives no stream to relay (a UDP association, a multiplexed connection) ends the
// connection's new tunnel, whether the handler keeps the stream (in a task of its own, as a UDP
// association keeps its control connection) or has dropped it already.
TEST(NetworkListener, AHandshakeThatGivesNoStreamEndsTheNewTunnel) {
    struct NoStream final : proxy::InboundStreamHandler {
        // keep points to a slot outside the handler. Since handle is const, the stream is stored
        // through this pointer; when it is null, the stream is destroyed as handle finishes.
        explicit NoStream(std::shared_ptr<ProxyStreamPtr> keep) : keep(std::move(keep)) {}
        Task<Result<proxy::InboundTransport>> handle(Session,
                                                     ProxyStreamPtr stream) const override {
            std::array<std::uint8_t, 1> first{};
            // Waits for the client's first byte, the point from which the tunnel counts again, so
            // that the test sees it ended from a counting state.
            if (auto r = co_await read_exact(*stream, first); !r) co_return fail(r.error());
            if (keep) *keep = std::move(stream);
            co_return proxy::InboundTransport{proxy::EmptyTransport{}};
        }
        std::shared_ptr<ProxyStreamPtr> keep;
    };
    // Reaching this dispatch is itself the failure, since a handshake without a stream has nothing
    // to relay.
    StreamDispatch never = [](Session, ProxyStreamPtr) -> Task<void> {
        ADD_FAILURE() << "dispatched";
        return []() -> Task<void> { co_return; }();
    };
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept);
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto port = acceptor.local_endpoint().port();
        auto keep = kept ? std::make_shared<ProxyStreamPtr>() : nullptr;
        auto handler = std::make_shared<proxy::InboundHandler>(
            "no-stream", std::make_shared<NoStream>(keep), nullptr);
        const bool counted = testing::run_task(io, [&]() -> Task<bool> {
            auto client = co_await connect_to(port);
            auto [ec, c] = co_await acceptor.async_accept(kUseTuple);
            if (ec) co_return false;
            // The byte is sent before the handshake starts, which lets the handshake be awaited
            // directly: no other task is needed to play the client.
            co_await asio::async_write(client, asio::buffer("x", 1), kUseTuple);
            auto accepted = std::make_unique<AcceptedStream>(std::move(c));
            // When the stream is not kept, this pointer dangles after the handshake. The return
            // below therefore tests the slot before it follows the pointer.
            common::NewTunnel* new_tunnel = accepted->new_tunnel();
            co_await handle_inbound_stream(std::move(accepted), handler, never, nullptr, 10s);
            // Only a kept stream still has its new tunnel to ask.
            co_return keep&&* keep && new_tunnel->active();
        }());
        EXPECT_FALSE(counted);
        // Without this check, an empty slot or a failed accept would also give false and pass as
        // an ended tunnel.
        if (kept) {
            EXPECT_TRUE(*keep);
        }
    }
}

TEST(NetworkListener, AnAddressThatCannotBeBoundFailsNamingIt) {
    asio::io_context io;
    // Stays open to the end of the test, so its port remains occupied for the first two cases.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = taken.local_endpoint().port();
    struct AnyDatagram final : proxy::InboundDatagramHandler {
        Task<Result<proxy::InboundTransport>> handle(proxy::InboundDatagramPtr) const override {
            co_return fail_other("x");
        }
    };
    // Occupies a UDP port on a second loopback address for the datagram case.
    asio::ip::udp::socket taken_udp(
        io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    const auto udp_port = taken_udp.local_endpoint().port();
    const auto both = std::make_shared<proxy::InboundHandler>(
        "s", std::make_shared<proxy::http::HttpInboundStreamHandler>(),
        std::make_shared<AnyDatagram>());
    // Without a stream side no TCP bind comes first, so the UDP failure is the one reported. For
    // the handler with both sides, the TCP failure is.
    const auto datagram_only =
        std::make_shared<proxy::InboundHandler>("u", nullptr, std::make_shared<AnyDatagram>());
    struct Case {
        NetworkInboundListener listener;
        std::string error;
    };
    // Each expected text ends with ": ", after which the system's own reason follows. That part
    // varies, so only the beginning is compared.
    const Case cases[] = {
        {{"127.0.0.1", port, http_handler(), nullptr, nullptr},
         "handler tcp listen failed: 127.0.0.1:" + std::to_string(port) + ": "},
        {{"127.0.0.1", port, both, nullptr, nullptr},
         "handler tcp listen failed: 127.0.0.1:" + std::to_string(port) + ": "},
        {{"127.0.0.2", udp_port, datagram_only, nullptr, nullptr},
         "handler udp listen failed: 127.0.0.2:" + std::to_string(udp_port) + ": "},
        // Not an address of this host.
        {{"192.0.2.1", 1080, http_handler(), nullptr, nullptr},
         "handler tcp listen failed: 192.0.2.1:1080: "},
    };
    for (const auto& c : cases) {
        auto r = listen_network_inbound(c.listener);
        ASSERT_FALSE(r) << c.error;
        EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
    // The same address twice: the second is refused while the first holds it, whatever loop
    // serves it, since the port is never opened for sharing.
    NetworkInboundListener first{"127.0.0.1", 0, http_handler(), nullptr, nullptr};
    auto held = common::bind_tcp_listener(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(held);
    // The placeholder 0 is replaced by the port that held occupies, which makes the second bind
    // collide. held must stay in scope until after the call.
    first.port = held->tcp_endpoint().port();
    auto again = listen_network_inbound(first);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("in use"), std::string::npos) << again.error().message;
}

// An inbound whose handshake yields further streams, as a multiplexer does.
struct Items final : proxy::IncomingSequence {
    // Yields n items and then the end. For n = 3, left is lowered before it is used as the stream
    // id, giving 2, 1 and 0; the fourth call returns nothing, and so do later ones.
    explicit Items(int n) : left(n) {}
    Task<std::optional<proxy::IncomingItem>> next() override {
        if (left-- <= 0) co_return std::nullopt;
        Session s = new_default_session();
        // Deliberately different from the handler's tag, so the test can see it replaced. The null
        // stream is fine because the dispatch does not touch it.
        s.inbound_tag = "inner";
        s.stream_id = static_cast<std::uint64_t>(left);
        co_return proxy::IncomingItem{proxy::InboundStreamItem{nullptr, std::move(s)}};
    }
    int left;
};

TEST(NetworkListener, IncomingItemsRunAtOnceUnderTheListenersTag) {
    asio::io_context io;
    // Neither side is needed, since the handshake's result is supplied ready-made; the handler
    // contributes its tag "mux".
    auto handler = std::make_shared<proxy::InboundHandler>("mux", nullptr, nullptr);
    std::vector<Session> sessions;
    int running = 0, peak = 0;
    bool all_in = false;
    // A timer that does not expire by itself, used as a gate: cancelling it wakes those waiting on
    // it.
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    // Each dispatch waits until all three run, which only happens if they run at once.
    StreamDispatch dispatch = [&](Session s, ProxyStreamPtr) -> Task<void> {
        // The test's variables are passed by reference as parameters, so the coroutine frame holds
        // the references itself. The variables must outlive the item tasks, which the second run
        // below sees to.
        return [](auto& sessions, auto& running, auto& peak, auto& all_in, auto& gate,
                  Session s) -> Task<void> {
            sessions.push_back(s);
            peak = std::max(peak, ++running);
            // The third arrival brings running and peak to 3, opens the gate and passes without
            // waiting. If items ran one after another, the first would wait here forever. The flag
            // is needed besides the cancel, because a cancel wakes only waits already begun.
            if (running == 3) {
                all_in = true;
                gate.cancel();
            }
            while (!all_in) co_await gate.async_wait(kUseTuple);
            --running;
        }(sessions, running, peak, all_in, gate, std::move(s));
    };
    proxy::InboundTransport incoming{proxy::IncomingSequencePtr(std::make_unique<Items>(3))};
    testing::run_task(io, [&]() -> Task<int> {
        co_await serve_inbound_transport(std::move(incoming), handler, dispatch, nullptr);
        co_return 0;
    }());
    // The serving ends with the sequence; the item tasks go on by themselves.
    testing::run_task(io, [&]() -> Task<int> {
        while (sessions.size() < 3 || running > 0) co_await common::sleep_for(5ms);
        co_return 0;
    }());
    EXPECT_EQ(peak, 3);
    for (const auto& s : sessions) EXPECT_EQ(s.inbound_tag, "mux");

    // A stream returned directly keeps the session as the handler made it.
    sessions.clear();
    Session direct = new_default_session();
    // Must survive unchanged, although the handler's tag is "mux"; only items of a sequence are
    // given the listener's tag.
    direct.inbound_tag = "as-returned";
    StreamDispatch record = [&](Session s, ProxyStreamPtr) -> Task<void> {
        sessions.push_back(std::move(s));
        return []() -> Task<void> { co_return; }();
    };
    // Named transports: GCC 12 mis-moves an aggregate temporary built inside a co_await argument.
    proxy::InboundTransport as_returned{proxy::InboundStreamItem{nullptr, direct}};
    proxy::InboundTransport empty{proxy::EmptyTransport{}};
    testing::run_task(io, [&]() -> Task<int> {
        co_await serve_inbound_transport(std::move(as_returned), handler, record, nullptr);
        // An empty transport must not lead to a dispatch, which is why just one session is
        // expected after both calls.
        co_await serve_inbound_transport(std::move(empty), handler, record, nullptr);
        co_return 0;
    }());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].inbound_tag, "as-returned");
}

}  // namespace
}  // namespace vintrel::app
