#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/write.hpp>

#include "app/dns_client.h"
#include "common/race.h"
#include "proxy/amux/inbound.h"
#include "proxy/amux/outbound.h"
#include "proxy/dial_fixtures.h"
#include "proxy/scripted_actors.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::amux {
namespace {

app::SharedDnsClient loopback_dns() {
    config::InternalDns d;
    d.servers = {"127.0.0.1"};
    return *app::new_dns_client(d);
}

struct Fixture {
    boost::asio::io_context io;
    test::Listener server{io};
    test::Script layer = test::script();
    std::vector<boost::asio::ip::tcp::socket> accepted;

    // Connections that arrived since the last call; they stay open, so their sessions go on.
    std::size_t arrived() {
        const std::size_t before = accepted.size();
        server.acceptor.non_blocking(true);
        for (;;) {
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            server.acceptor.accept(s, ec);
            if (ec) break;
            accepted.push_back(std::move(s));
        }
        return accepted.size() - before;
    }

    // The handler and its clean-up handle, over one scripted layer unless told otherwise.
    std::pair<std::unique_ptr<AMuxOutboundStreamHandler>, std::vector<common::AbortHandle>> handler(
        ConnectorLimits limits, std::vector<AnyOutboundHandler> actors) {
        auto h = new_amux_outbound("127.0.0.1", server.addr().port, std::move(actors), limits,
                                   loopback_dns(), io.get_executor());
        return std::move(*h);
    }
};

Session session(bool dedicated = false) {
    Session s = new_default_session();
    s.force_new_connection = dedicated;
    return s;
}

TEST(AMuxOutbound, PoolsConnectionsWithinTheirLimits) {
    Fixture f;
    test::run_task(f.io, [&]() -> Task<void> {
        // Everything the handler started ends with the task: the connections with the handler,
        // the clean-up through its handle.
        auto [h, handles] = f.handler({3, 2, 0, 0}, {test::scripted_actor("layer", f.layer)});
        EXPECT_EQ(handles.size(), 1u);
        EXPECT_EQ(h->connect_address(), ConnectAddress::none());
        auto a = co_await h->handle(session(), nullptr, nullptr);
        auto b = co_await h->handle(session(), nullptr, nullptr);
        EXPECT_TRUE(a && b);
        EXPECT_EQ(f.arrived(), 1u);  // two at once share the first connection
        EXPECT_EQ(f.layer->calls, 1);
        auto c = co_await h->handle(session(), nullptr, nullptr);
        EXPECT_TRUE(c);
        EXPECT_EQ(f.arrived(), 1u);  // concurrency 2 reached: a second connection
        auto d = co_await h->handle(session(), nullptr, nullptr);
        EXPECT_TRUE(d);
        EXPECT_EQ(f.arrived(), 0u);  // shares the second one
        EXPECT_EQ(h->pool()->connectors.size(), 2u);

        // A dedicated session gets a connection of its own, spent once its stream is gone.
        auto own = co_await h->handle(session(true), nullptr, nullptr);
        EXPECT_TRUE(own);
        EXPECT_EQ(f.arrived(), 1u);
        EXPECT_EQ(h->pool()->connectors.size(), 3u);
        amux_pool_cleanup_pass(*h->pool());
        EXPECT_EQ(h->pool()->connectors.size(), 3u);
        own->reset();
        amux_pool_cleanup_pass(*h->pool());
        EXPECT_EQ(h->pool()->connectors.size(), 2u);
        for (auto& x : handles) x.abort();
    }());
}

// The node keeps sending to a session that stopped reading (a paused download). The connection
// that carries it may stall, as the wire has no flow control; new sessions do not: they find it
// busy and go on to a connection of their own without waiting for anything.
TEST(AMuxOutbound, APausedStreamHoldsUpNoNewSession) {
    Fixture f;
    test::run_task(
        f.io,
        [&]() -> Task<void> {
            auto [h, handles] = f.handler({8, 8, 0, 0}, {});
            auto paused = co_await h->handle(session(), nullptr, nullptr);
            EXPECT_TRUE(paused);
            if (!paused) co_return;
            EXPECT_EQ(f.arrived(), 1u);
            auto* mux = dynamic_cast<MuxStream*>(paused->get());
            EXPECT_TRUE(mux);
            if (!mux) co_return;
            Bytes frames;
            for (int i = 0; i < 40; ++i)
                append_mux_frame(frames, MuxFrame::data(mux->stream_id(), Bytes(4000, 'd')));
            boost::asio::write(f.accepted[0], boost::asio::buffer(frames));
            for (int i = 0; i < 10000 && !h->pool()->connectors[0]->busy(); ++i)
                co_await common::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(h->pool()->connectors[0]->busy());
            for (int i = 0; i < 3; ++i) {
                auto fresh = co_await h->handle(session(), nullptr, nullptr);
                EXPECT_TRUE(fresh);
            }
            EXPECT_EQ(f.arrived(), 1u);  // one new connection, which the two after it share
            EXPECT_EQ(h->pool()->connectors.size(), 2u);
            for (auto& x : handles) x.abort();
        }(),
        std::chrono::seconds(20));
}

TEST(AMuxOutbound, Failures) {
    Fixture f;
    test::run_task(f.io, [&]() -> Task<void> {
        auto failing = test::script({}, std::string("layer failed"));
        auto no_stream =
            std::make_shared<OutboundHandler>("udp-only", LogColor{}, nullptr, nullptr);
        struct Case {
            ConnectorLimits limits;
            std::vector<AnyOutboundHandler> actors;
            std::string error;
        };
        std::vector<Case> cases = {
            {{8, 2, 0, 0}, {test::scripted_actor("bad", failing)}, "layer failed"},
            {{8, 2, 0, 0}, {no_stream}, "no tcp handler"},
            {{0, 2, 0, 0}, {}, "new stream failed"},
            {{8, 0, 0, 0}, {}, "new stream failed"},
        };
        for (auto& c : cases) {
            auto [h, handles] = f.handler(c.limits, c.actors);
            auto r = co_await h->handle(session(), nullptr, nullptr);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().message, c.error);
            }
            EXPECT_TRUE(h->pool()->connectors.empty()) << c.error;
            for (auto& x : handles) x.abort();
        }
        // Nothing listens here any more: the dial's error comes back.
        auto port = f.server.addr().port;
        f.server.acceptor.close();
        auto h = new_amux_outbound("127.0.0.1", port, {}, {8, 2, 0, 0}, loopback_dns(),
                                   f.io.get_executor());
        auto r = co_await h->first->handle(session(), nullptr, nullptr);
        EXPECT_FALSE(r);
        EXPECT_TRUE(h->first->pool()->connectors.empty());
        for (auto& x : h->second) x.abort();
    }());
    EXPECT_FALSE(new_amux_outbound("127.0.0.1", 1, {}, {8, 2, 0, 0}, loopback_dns(), {}));
}

// An inbound actor that answers with the given transport kind.
class KindActor final : public InboundStreamHandler {
public:
    explicit KindActor(bool datagram) : datagram_(datagram) {}
    Task<Result<InboundTransport>> handle(Session s, ProxyStreamPtr stream) const override {
        if (datagram_) co_return InboundTransport{InboundDatagramItem{nullptr, std::nullopt}};
        co_return InboundTransport{InboundStreamItem{std::move(stream), std::move(s)}};
    }

private:
    bool datagram_;
};

TEST(AMuxInbound, ActorsRunFirstAndMustGiveAStream) {
    boost::asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto stream_actor =
            std::make_shared<InboundHandler>("s", std::make_shared<KindActor>(false), nullptr);
        auto datagram_actor =
            std::make_shared<InboundHandler>("d", std::make_shared<KindActor>(true), nullptr);
        auto udp_only = std::make_shared<InboundHandler>("u", nullptr, nullptr);
        struct Case {
            std::vector<AnyInboundHandler> actors;
            std::string error;  // empty: a sequence
        };
        const std::vector<Case> cases = {
            {{stream_actor, stream_actor}, ""},
            {{stream_actor, datagram_actor}, "invalid amux transport"},
            {{udp_only}, "no tcp handler"},
        };
        for (const auto& c : cases) {
            auto [a, b] = test::make_memory_pipe(ex, 64);
            AMuxInboundStreamHandler handler(c.actors);
            auto t = co_await handler.handle(new_default_session(), std::move(b));
            if (c.error.empty()) {
                EXPECT_TRUE(t && std::holds_alternative<IncomingSequencePtr>(*t));
            } else {
                EXPECT_FALSE(t);
                if (!t) {
                    EXPECT_EQ(t.error().message, c.error);
                }
            }
        }
    }());
}

}  // namespace
}  // namespace vintrel::proxy::amux
