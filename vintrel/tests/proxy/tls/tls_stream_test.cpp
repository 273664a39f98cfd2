#include "proxy/tls/outbound.h"
#include "proxy/tls/tls_stream.h"

#include "common/race.h"
#include "proxy/tls/test_certs.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>

namespace vintrel::proxy::tls {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using test::bytes;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)    \
    do {                        \
        EXPECT_TRUE(cond);      \
        if (!(cond)) co_return; \
    } while (0)

Session session_to(const std::string& host, std::uint16_t port) {
    Session s = new_default_session();
    s.destination = *socks_addr_from_host_port(host, port);
    return s;
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    return b;
}

// One CA, a leaf for node.test and 127.0.0.1, and the CA written out as a root file.
struct Pki {
    test::TestCert ca = test::make_ca();
    test::TestCert leaf = test::make_cert("node.test", "DNS:node.test,IP:127.0.0.1", &ca, false);
    test::ServerCtx server = test::make_server_ctx(leaf);
    std::string ca_file = test::write_temp_file("ca.pem", ca.cert_pem());
};

class TlsTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    Pki pki;

    // Runs a client handshake through `handler` against our server end over a memory pipe.
    // Returns the client result; the server's handshake result goes to *server_ok.
    struct Pair {
        Result<ProxyStreamPtr> client;
        Result<std::unique_ptr<TlsStream>> server;
    };
    // `wrap` puts a layer between the client and the pipe.
    Pair connect(const TlsOutboundStreamHandler& handler, const Session& session,
                 const std::function<ProxyStreamPtr(ProxyStreamPtr)>& wrap = {},
                 std::size_t pipe_capacity = 64 * 1024) {
        auto [a, b] = test::make_memory_pipe(ctx.get_executor(), pipe_capacity);
        if (wrap) a = wrap(std::move(a));
        auto server = TlsStream::create(pki.server.ctx, TlsStream::Role::Server, std::move(b));
        EXPECT_TRUE(server);
        auto* srv = server->get();
        auto [client_result, server_result] = test::run_task(
            ctx,
            [&](ProxyStreamPtr transport) -> Task<std::pair<Result<ProxyStreamPtr>, Result<void>>> {
                auto [c, s] = co_await (handler.handle(session, nullptr, std::move(transport)) &&
                                        srv->handshake());
                co_return std::pair{std::move(c), std::move(s)};
            }(std::move(a)));
        Pair p{std::move(client_result), std::move(server)};
        if (!server_result) p.server = fail(server_result.error());
        return p;
    }

    std::unique_ptr<TlsOutboundStreamHandler> handler(std::string sni,
                                                      std::vector<std::string> alpn = {},
                                                      bool insecure = false) {
        auto h = new_tls_client_config(std::move(sni), alpn, pki.ca_file, insecure);
        EXPECT_TRUE(h) << h.error().message;
        return std::move(*h);
    }
};

TEST_F(TlsTest, BulkBothWaysAtOnceArrivesExact) {
    auto h = handler("node.test");
    auto p = connect(*h, session_to("ignored.example", 1));
    ASSERT_TRUE(p.client) << p.client.error().message;
    ASSERT_TRUE(p.server) << p.server.error().message;
    ProxyStream& client = **p.client;
    ProxyStream& server = **p.server;
    const Bytes up = pattern(1024 * 1024 + 17);
    const Bytes down = pattern(768 * 1024 + 5);

    auto send = [](ProxyStream& s, const Bytes& data) -> Task<Result<void>> {
        // Uneven write sizes cross record boundaries.
        std::size_t off = 0, step = 1;
        while (off < data.size()) {
            std::size_t n = std::min(data.size() - off, step);
            if (auto w = co_await write_all(s, ConstByteSpan(data).subspan(off, n)); !w)
                co_return w;
            off += n;
            step = step * 3 % 100003 + 1;
        }
        co_return co_await s.shutdown();
    };
    auto recv = [](ProxyStream& s) -> Task<Result<Bytes>> {
        Bytes got;
        Bytes buf(7000);
        for (int i = 0; i < 1'000'000; ++i) {
            auto n = co_await s.read(buf);
            if (!n) co_return fail(n.error());
            if (*n == 0) co_return got;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return fail_other("too many reads");
    };
    auto [r1, r2, got_down, got_up] = test::run_task(
        ctx, [&]() -> Task<std::tuple<Result<void>, Result<void>, Result<Bytes>, Result<Bytes>>> {
            co_return co_await (send(client, up) && send(server, down) && recv(client) &&
                                recv(server));
        }());
    ASSERT_TRUE(r1) << r1.error().message;
    ASSERT_TRUE(r2) << r2.error().message;
    ASSERT_TRUE(got_up) << got_up.error().message;
    ASSERT_TRUE(got_down) << got_down.error().message;
    EXPECT_TRUE(*got_up == up);
    EXPECT_TRUE(*got_down == down);
}

TEST_F(TlsTest, HalfCloseKeepsTheOtherDirectionOpen) {
    auto h = handler("node.test");
    auto p = connect(*h, session_to("node.test", 443));
    ASSERT_TRUE(p.client && p.server);
    ProxyStream& client = **p.client;
    ProxyStream& server = **p.server;
    test::run_task(ctx, [&]() -> Task<void> {
        EXPECT_TRUE(co_await write_all(client, bytes("request")));
        EXPECT_TRUE(co_await client.shutdown());
        Bytes buf(64);
        auto n = co_await server.read(buf);
        EXPECT_EQ(n.value_or(0), 7u);
        // close_notify is a clean end, and repeating the read gives the end again.
        EXPECT_EQ((co_await server.read(buf)).value_or(99), 0u);
        EXPECT_EQ((co_await server.read(buf)).value_or(99), 0u);
        // The server still answers after the client has finished sending.
        EXPECT_TRUE(co_await write_all(server, bytes("late answer")));
        EXPECT_TRUE(co_await server.shutdown());
        auto m = co_await client.read(buf);
        CO_ASSERT_TRUE(m);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*m)),
                  "late answer");
        EXPECT_EQ((co_await client.read(buf)).value_or(99), 0u);
        // A write after our own shutdown is refused, not silently dropped.
        EXPECT_FALSE(co_await client.write(bytes("x")));
    }());
}

// Another layer on the same thread may leave an error in OpenSSL's queue; a read or write that
// would wait or succeeds must not take it for its own failure.
TEST_F(TlsTest, ErrorLeftInTheQueueByAnotherLayerFailsNothing) {
    auto h = handler("node.test");
    auto p = connect(*h, session_to("node.test", 443));
    ASSERT_TRUE(p.client && p.server);
    ProxyStream& client = **p.client;
    ProxyStream& server = **p.server;
    const auto leave_error = [] { ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH); };
    test::run_task(ctx, [&]() -> Task<void> {
        Bytes buf(64);
        leave_error();
        EXPECT_FALSE(server.try_read(buf).has_value());  // would wait: nothing sent yet
        leave_error();
        EXPECT_TRUE(co_await write_all(client, bytes("hello")));
        EXPECT_TRUE(co_await client.flush());
        leave_error();
        auto n = co_await server.read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "hello");
    }());
    ERR_clear_error();
}

TEST_F(TlsTest, ReadAbandonedByTimeoutLosesNothing) {
    auto h = handler("node.test");
    auto p = connect(*h, session_to("node.test", 443));
    ASSERT_TRUE(p.client && p.server);
    ProxyStream& client = **p.client;
    ProxyStream& server = **p.server;
    test::run_task(ctx, [&]() -> Task<void> {
        Bytes buf(64);
        for (int round = 0; round < 3; ++round) {
            auto timed = co_await common::with_timeout(client.read(buf),
                                                       std::chrono::milliseconds(20), "idle");
            CO_ASSERT_TRUE(!timed);
            EXPECT_EQ(timed.error().kind, ErrorKind::TimedOut);
        }
        EXPECT_TRUE(co_await write_all(server, bytes("after the wait")));
        auto n = co_await client.read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
                  "after the wait");
    }());
}

TEST_F(TlsTest, PeerVanishingWithoutCloseNotifyIsAnUnexpectedEnd) {
    auto h = handler("node.test");
    auto p = connect(*h, session_to("node.test", 443));
    ASSERT_TRUE(p.client && p.server);
    test::run_task(ctx, [&]() -> Task<void> {
        EXPECT_TRUE(co_await write_all(**p.server, bytes("partial")));
        p.server->reset();  // drops the pipe end: the client sees the stream end, no close_notify
        Bytes buf(64);
        auto n = co_await (*p.client)->read(buf);
        EXPECT_EQ(n.value_or(0), 7u);
        auto end = co_await (*p.client)->read(buf);
        CO_ASSERT_TRUE(!end);
        EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
    }());
}

// Passes everything through to the stream below and logs how it was used: "t<n>" / "t<n>+" for
// a non-blocking write (with the hold-back hint), "W<n>" for an awaited write, "F" for a flush.
class TapStream final : public ProxyStream {
public:
    explicit TapStream(ProxyStreamPtr inner) : inner_(std::move(inner)) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        ++awaited_reads;
        co_return co_await inner_->read(buf);
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        auto n = co_await inner_->write(buf);
        if (n) log += " W" + std::to_string(*n);
        co_return n;
    }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        return inner_->try_read(buf);
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override {
        auto n = inner_->try_write(buf, more);
        if (n && *n) log += " t" + std::to_string(**n) + (more ? "+" : "");
        return n;
    }
    Task<Result<void>> flush() override {
        log += " F";
        co_return co_await inner_->flush();
    }
    Task<Result<void>> shutdown() override { co_return co_await inner_->shutdown(); }

    std::string log;
    int awaited_reads = 0;

private:
    ProxyStreamPtr inner_;
};

// A bulk upload in small chunks with the hold-back hint leaves in full records, handed down
// without waiting and with the hint passed on; the peer takes every chunk without waiting too.
TEST_F(TlsTest, FastPathGathersFullRecordsAndReadsWithoutWaiting) {
    auto h = handler("node.test");
    TapStream* tap = nullptr;
    auto p = connect(
        *h, session_to("node.test", 443),
        [&](ProxyStreamPtr s) {
            auto t = std::make_unique<TapStream>(std::move(s));
            tap = t.get();
            return ProxyStreamPtr(std::move(t));
        },
        1 << 20);
    ASSERT_TRUE(p.client && p.server);
    ProxyStream& client = **p.client;
    ProxyStream& server = **p.server;
    tap->log.clear();
    constexpr std::size_t kChunk = 2048, kChunks = 64;
    const Bytes up = pattern(kChunk * kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) {
        auto w = client.try_write(ConstByteSpan(up).subspan(i * kChunk, kChunk), true);
        ASSERT_TRUE(w && *w);
        ASSERT_EQ(**w, kChunk);
    }
    test::run_task(ctx, [&]() -> Task<void> { EXPECT_TRUE(co_await client.flush()); }());
    // Eight full records (16 KiB of plaintext plus 22 bytes each under TLS 1.3), then the flush.
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += " t16406+";
    EXPECT_EQ(tap->log, expected + " F");

    Bytes got, buf(kChunk);
    int waits = 0;
    while (got.size() < up.size() && waits < 100) {
        auto n = server.try_read(buf);
        if (!n) {
            ++waits;
            test::run_task(
                ctx, [&]() -> Task<void> { co_await asio::post(ctx, asio::use_awaitable); }());
            continue;
        }
        ASSERT_TRUE(*n) << n->error().message;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(got == up);
    EXPECT_FALSE(server.try_read(buf).has_value());  // drained: the next read would wait
}

// The server asks for a key update: the client's answer leaves right after the read that
// delivered the data, with no write of the client's own, and the server reads on under new keys.
TEST_F(TlsTest, KeyUpdateAnswerLeavesAfterTheRead) {
    auto h = handler("node.test");
    TapStream* tap = nullptr;
    auto p = connect(*h, session_to("node.test", 443), [&](ProxyStreamPtr s) {
        auto t = std::make_unique<TapStream>(std::move(s));
        tap = t.get();
        return ProxyStreamPtr(std::move(t));
    });
    ASSERT_TRUE(p.client && p.server);
    ProxyStream& client = **p.client;
    TlsStream& server = **p.server;
    ASSERT_EQ(SSL_version(server.native_handle()), TLS1_3_VERSION);
    test::run_task(ctx, [&]() -> Task<void> {
        const bool asked = SSL_key_update(server.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1;
        CO_ASSERT_TRUE(asked);
        EXPECT_TRUE(co_await write_all(server, bytes("ping")));
        EXPECT_TRUE(co_await server.flush());
        tap->log.clear();
        Bytes buf(64);
        auto n = co_await client.read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "ping");
        // The answer: one record of a KeyUpdate message.
        EXPECT_FALSE(tap->log.empty()) << tap->log;
        // The server takes it in (no data comes with it) and both keep talking.
        auto none =
            co_await common::with_timeout(server.read(buf), std::chrono::milliseconds(50), "idle");
        EXPECT_FALSE(none);
        EXPECT_TRUE(co_await write_all(client, bytes("pong")));
        EXPECT_TRUE(co_await client.flush());
        auto m = co_await server.read(buf);
        CO_ASSERT_TRUE(m);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*m)), "pong");
        EXPECT_EQ(SSL_get_key_update_type(server.native_handle()), SSL_KEY_UPDATE_NONE);
    }());
}

}  // namespace
}  // namespace vintrel::proxy::tls
