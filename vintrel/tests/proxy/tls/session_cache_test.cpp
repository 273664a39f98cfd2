#include "proxy/tls/session_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <ctime>
#include <functional>

#include "proxy/tls/inbound.h"
#include "proxy/tls/outbound.h"
#include "proxy/tls/test_certs.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::tls {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

SslSessionPtr fake_session(int version, unsigned char id, long age = 0, long timeout = 300) {
    SslSessionPtr s(SSL_SESSION_new());
    SSL_SESSION_set_protocol_version(s.get(), version);
    const unsigned char sid[] = {id, 1, 2, 3};
    SSL_SESSION_set1_id(s.get(), sid, sizeof sid);
    SSL_SESSION_set1_master_key(s.get(), sid, sizeof sid);
    SSL_SESSION_set_time(s.get(), static_cast<long>(std::time(nullptr)) - age);
    SSL_SESSION_set_timeout(s.get(), timeout);
    return s;
}

unsigned char id_of(const SslSessionPtr& s) {
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(s.get(), &len);
    return len > 0 ? id[0] : 0;
}

TEST(ClientSessionCache, TicketsAreTakenOnceSessionsStay) {
    ClientSessionCache cache;
    const auto key = ClientSessionCache::key("node.test", 443);
    cache.put(key, fake_session(TLS1_3_VERSION, 1).get());
    cache.put(key, fake_session(TLS1_3_VERSION, 2).get());
    // Newest first, each ticket once.
    EXPECT_EQ(id_of(cache.take(key)), 2);
    EXPECT_EQ(id_of(cache.take(key)), 1);
    EXPECT_EQ(cache.take(key), nullptr);

    cache.put(key, fake_session(TLS1_2_VERSION, 3).get());
    EXPECT_EQ(id_of(cache.take(key)), 3);
    auto again = cache.take(key);
    EXPECT_EQ(id_of(again), 3);
    // A newer TLS 1.2 session replaces it; a declined one goes.
    cache.put(key, fake_session(TLS1_2_VERSION, 4).get());
    EXPECT_EQ(cache.size(), 1u);
    auto newer = cache.take(key);
    EXPECT_EQ(id_of(newer), 4);
    cache.forget(key, newer.get());
    EXPECT_EQ(cache.take(key), nullptr);
}

TEST(ClientSessionCache, OnlyTheSameNameAndPortGetASession) {
    ClientSessionCache cache;
    cache.put(ClientSessionCache::key("node.test", 443), fake_session(TLS1_2_VERSION, 1).get());
    EXPECT_EQ(cache.take(ClientSessionCache::key("node.test", 8443)), nullptr);
    EXPECT_EQ(cache.take(ClientSessionCache::key("other.test", 443)), nullptr);
    EXPECT_EQ(cache.take(ClientSessionCache::key("node.test 443", 443)), nullptr);
    EXPECT_NE(cache.take(ClientSessionCache::key("node.test", 443)), nullptr);
}

TEST(ClientSessionCache, BoundedOldestOutAndExpiredNeverOffered) {
    ClientSessionCache cache(3);
    for (unsigned char i = 1; i <= 4; ++i)
        cache.put(ClientSessionCache::key("n" + std::to_string(i), 1),
                  fake_session(TLS1_2_VERSION, i).get());
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.take(ClientSessionCache::key("n1", 1)), nullptr);
    EXPECT_EQ(id_of(cache.take(ClientSessionCache::key("n4", 1))), 4);

    ClientSessionCache tickets;
    const auto key = ClientSessionCache::key("node.test", 443);
    for (unsigned char i = 1; i <= ClientSessionCache::kTicketsPerKey + 2; ++i)
        tickets.put(key, fake_session(TLS1_3_VERSION, i).get());
    EXPECT_EQ(tickets.size(), ClientSessionCache::kTicketsPerKey);

    ClientSessionCache old;
    old.put(key, fake_session(TLS1_2_VERSION, 1, /*age=*/400, /*timeout=*/300).get());
    EXPECT_EQ(old.take(key), nullptr);
    EXPECT_EQ(old.size(), 0u);
    // Not resumable (no id, no ticket): never kept.
    SslSessionPtr empty(SSL_SESSION_new());
    old.put(key, empty.get());
    EXPECT_EQ(old.size(), 0u);
}

// Tunnels of the TLS outbound against in-process servers.
class TlsResumptionTest : public ::testing::Test {
protected:
    asio::io_context io;
    test::TestCert ca = test::make_ca();
    test::TestCert leaf = test::make_cert("node.test", "DNS:node.test,DNS:b.node.test", &ca, false);
    std::string ca_file = test::write_temp_file("resume-ca.pem", ca.cert_pem());

    using Server = std::function<Task<Result<ProxyStreamPtr>>(ProxyStreamPtr)>;

    static Server over(std::shared_ptr<SSL_CTX> ctx) {
        return [ctx](ProxyStreamPtr t) -> Task<Result<ProxyStreamPtr>> {
            auto s = TlsStream::create(ctx, TlsStream::Role::Server, std::move(t));
            if (!s) co_return fail(std::move(s.error()));
            if (auto h = co_await (*s)->handshake(); !h) co_return fail(std::move(h.error()));
            co_return ProxyStreamPtr(std::move(*s));
        };
    }

    // An OpenSSL server context for the leaf, changed by `adjust`.
    std::shared_ptr<SSL_CTX> server_ctx(const std::function<void(SSL_CTX*)>& adjust = {}) {
        auto s = test::make_server_ctx(leaf);
        if (adjust) adjust(s.ctx.get());
        return s.ctx;
    }

    // One tunnel to host:port: both handshakes, then a few bytes from the server, which bring its
    // TLS 1.3 tickets along. True when the client resumed.
    Result<bool> tunnel(const TlsOutboundStreamHandler& handler, const Server& server,
                        const std::string& host = "node.test", std::uint16_t port = 443) {
        auto [a, b] = test::make_memory_pipe(io.get_executor(), 64 * 1024);
        Session session = new_default_session();
        session.destination = *socks_addr_from_host_port(host, port);
        return test::run_task(
            io, [&](ProxyStreamPtr near, ProxyStreamPtr far) -> Task<Result<bool>> {
                auto [c, s] = co_await (handler.handle(session, nullptr, std::move(near)) &&
                                        server(std::move(far)));
                if (!c) co_return fail(std::move(c.error()));
                if (!s) co_return fail(std::move(s.error()));
                const Bytes hi = test::bytes("hi");
                Bytes got(hi.size());
                if (auto w = co_await write_all(**s, hi); !w) co_return fail(std::move(w.error()));
                if (auto f = co_await (*s)->flush(); !f) co_return fail(std::move(f.error()));
                if (auto r = co_await read_exact(**c, got); !r)
                    co_return fail(std::move(r.error()));
                if (got != hi) co_return fail_other("wrong bytes");
                // A clean end, as the relay makes it: OpenSSL drops a session from a server's cache
                // when the server frees its connection without having sent close_notify.
                (void)co_await ((*c)->shutdown() && (*s)->shutdown());
                co_return SSL_session_reused(dynamic_cast<TlsStream&>(**c).native_handle()) == 1;
            }(std::move(a), std::move(b)));
    }

    std::unique_ptr<TlsOutboundStreamHandler> handler(
        const std::string& server_name = "node.test") {
        auto h = new_tls_client_config(server_name, {}, ca_file, false);
        EXPECT_TRUE(h) << h.error().message;
        return std::move(*h);
    }
};

TEST_F(TlsResumptionTest, TunnelsAfterTheFirstResume) {
    const std::string cert = test::write_temp_file("resume-leaf.pem", leaf.cert_pem());
    const std::string key = test::write_temp_file("resume-leaf.key", test::key_pem(leaf.key.get()));
    auto inbound = new_tls_server_config(cert, key);
    ASSERT_TRUE(inbound) << inbound.error().message;
    const Server our_inbound = [&](ProxyStreamPtr t) -> Task<Result<ProxyStreamPtr>> {
        auto in = co_await (*inbound)->handle(new_default_session(), std::move(t));
        if (!in) co_return fail(std::move(in.error()));
        co_return std::move(std::get<InboundStreamItem>(*in).stream);
    };
    const auto tls12 = [](SSL_CTX* c) { SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION); };
    // Without ticket keys an OpenSSL server keeps the sessions itself (trojan-gfw's set-up): its
    // TLS 1.3 tickets then only name an entry of its own cache.
    const auto stateful = [](SSL_CTX* c) { SSL_CTX_set_options(c, SSL_OP_NO_TICKET); };
    struct Case {
        const char* what;
        Server server;
    } cases[] = {
        {"our own tls inbound (tls 1.3 tickets)", our_inbound},
        {"tls 1.3, one-use tickets", over(server_ctx(stateful))},
        {"tls 1.2 ticket", over(server_ctx(tls12))},
        {"tls 1.2 session id", over(server_ctx([&](SSL_CTX* c) {
             tls12(c);
             stateful(c);
         }))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = handler();
        for (int i = 0; i < 4; ++i) {
            auto r = tunnel(*h, c.server);
            ASSERT_TRUE(r) << "tunnel " << i << ": " << r.error().message;
            EXPECT_EQ(*r, i > 0) << "tunnel " << i;
        }
        EXPECT_LE(h->sessions().size(), ClientSessionCache::kTicketsPerKey);
    }
}

TEST_F(TlsResumptionTest, ADeclinedSessionFallsBackToAFullHandshake) {
    // Tickets the server cannot read any more (it restarted with new keys), or a server that keeps
    // nothing: the tunnel is served all the same, by a full handshake.
    auto h = handler();
    ASSERT_TRUE(tunnel(*h, over(server_ctx())).value_or(true) == false);
    const auto restarted = over(server_ctx());
    auto r = tunnel(*h, restarted);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    // The restarted server's own ticket resumes.
    EXPECT_TRUE(tunnel(*h, restarted).value_or(false));

    const auto forgetful = over(server_ctx([](SSL_CTX* c) {
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    }));
    auto h2 = handler();
    for (int i = 0; i < 3; ++i) {
        auto f = tunnel(*h2, forgetful);
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_FALSE(*f);
    }
}

TEST_F(TlsResumptionTest, ASessionIsOfferedOnlyToItsNameAndPort) {
    const auto server = over(server_ctx());
    // Without a configured name the destination's host is the server name.
    auto h = handler("");
    EXPECT_EQ(tunnel(*h, server, "node.test", 443).value_or(true), false);
    EXPECT_EQ(tunnel(*h, server, "node.test", 8443).value_or(true), false);
    EXPECT_EQ(tunnel(*h, server, "b.node.test", 443).value_or(true), false);
    EXPECT_EQ(tunnel(*h, server, "b.node.test", 443).value_or(false), true);
    EXPECT_EQ(tunnel(*h, server, "node.test", 8443).value_or(false), true);

    // A handshake that fails the certificate check leaves nothing to resume.
    auto other_ca = test::make_ca("Some Other CA");
    auto stranger_leaf = test::make_cert("node.test", "DNS:node.test", &other_ca, false);
    auto stranger = test::make_server_ctx(stranger_leaf);
    auto fresh = handler();
    EXPECT_FALSE(tunnel(*fresh, over(stranger.ctx)));
    EXPECT_EQ(fresh->sessions().size(), 0u);
}

}  // namespace
}  // namespace vintrel::proxy::tls
