// A QUIC client connection against the QUIC inbound on loopback, in one io_context: the sessions
// the inbound forms from a client's streams, its accept channel when nobody takes them, and the
// stream's fast path in bulk.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>

#include "app/fakes.h"
#include "option/option.h"
#include "proxy/datagram.h"
#include "proxy/quic/inbound.h"
#include "proxy/tls/test_certs.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// The inbound reads its channel size once per process: every QUIC test here runs with one slot,
// the smallest channel there is, so that a consumer that takes no stream fills it at once.
const bool kOneSlot = (::setenv("QUIC_ACCEPT_CHANNEL_SIZE", "1", 1), true);

constexpr const char* kInboundTarget = "vintrel::proxy::quic::inbound::datagram";

// A node.test certificate signed by a throw-away CA, the inbound with it, and a client
// configuration that trusts exactly that CA.
struct Node {
    std::shared_ptr<const TlsConfig> client_tls;
    std::unique_ptr<QuicInboundDatagramHandler> handler;

    Node() {
        auto ca = test::make_ca();
        auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
        const auto ca_path = test::write_temp_file("quic-ca.pem", ca.cert_pem());
        const auto cert = test::write_temp_file("quic-node.pem", leaf.cert_pem());
        const auto key = test::write_temp_file("quic-node.key", vintrel::test::key_pem(leaf.key.get()));
        auto h = new_quic_server_config(cert, key, {"http/1.1"});
        if (!h) throw std::runtime_error(h.error().message);
        handler = std::move(*h);
        auto c = TlsConfig::client({"http/1.1"}, ca_path);
        if (!c) throw std::runtime_error(c.error().message);
        client_tls = std::move(*c);
    }

    // Starts the server on a loopback socket: its sequence of sessions and its address.
    Task<std::pair<IncomingSequencePtr, udp::endpoint>> serve() {
        udp::socket socket(co_await asio::this_coro::executor,
                           udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto at = socket.local_endpoint();
        auto t =
            co_await handler->handle(std::make_unique<PlainInboundDatagram>(std::move(socket)));
        if (!t) throw std::runtime_error(t.error().message);
        co_return std::pair{std::move(std::get<IncomingSequencePtr>(*t)), at};
    }

    Task<std::shared_ptr<Connection>> connect(const udp::endpoint& to) {
        udp::socket socket(co_await asio::this_coro::executor, udp::v4());
        auto c = co_await Connection::connect(std::move(socket), to, "node.test", client_tls);
        if (!c) throw std::runtime_error(c.error().message);
        co_return *c;
    }
};

// Bounded polling for a condition that the event loop brings about.
Task<bool> eventually(const std::function<bool()>& pred) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 4000 && !pred(); ++i) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return pred();
}

Task<std::string> read_to_end(ProxyStream& s) {
    std::string out;
    std::uint8_t buf[256];
    for (;;) {
        auto n = co_await s.read(buf);
        if (!n) co_return "error: " + n.error().message;
        if (*n == 0) co_return out;
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
}

// Three streams of one connection become three sessions with stream ids 0, 1 and 2 and one
// source; while nobody takes them, a stream that finds the one-slot channel full says so before
// it waits, and no stream is lost.
TEST(QuicInbound, StreamsOfOneConnectionAndAFullAcceptChannel) {
    ASSERT_TRUE(kOneSlot);
    ASSERT_EQ(option::quic_accept_channel_size(), 1u);
    vintrel::testing::LogCapture log;
    asio::io_context io;
    test::run_task(io, [&]() -> Task<void> {
        Node node;
        auto [seq, at] = co_await node.serve();
        auto conn = co_await node.connect(at);
        std::vector<std::unique_ptr<QuicStream>> streams;
        for (int i = 0; i < 3; ++i) {
            auto s = co_await conn->open_stream(std::chrono::seconds(5));
            if (!s) throw std::runtime_error(s.error().message);
            const auto tag = static_cast<std::uint8_t>('a' + i);
            EXPECT_TRUE(co_await write_all(**s, ConstByteSpan(&tag, 1)));
            streams.push_back(std::move(*s));
        }
        auto full = [&] {
            return std::ranges::count(log.messages(kInboundTarget), "QUIC accept channel full");
        };
        // The second stream finds the slot taken by the first; once the first is taken, the third
        // finds it taken by the second.
        EXPECT_TRUE(co_await eventually([&] { return full() == 1; }));
        std::vector<InboundStreamItem> items;
        for (std::uint64_t id = 0; id < 3; ++id) {
            if (id == 1) {
                EXPECT_TRUE(co_await eventually([&] { return full() == 2; }));
            }
            auto item = co_await seq->next();
            if (!item) throw std::runtime_error("the sequence ended");
            items.push_back(std::move(std::get<InboundStreamItem>(*item)));
        }
        std::optional<SocketAddr> source;
        for (std::uint64_t id = 0; id < 3; ++id) {
            auto& s = items[id];
            EXPECT_EQ(s.session.stream_id, std::optional<std::uint64_t>(id));
            if (!source) source = s.session.source;
            EXPECT_EQ(s.session.source, *source);
            EXPECT_EQ(s.session.source.to_string().rfind("127.0.0.1:", 0), 0u);
            std::uint8_t got = 0;
            auto n = co_await s.stream->read(ByteSpan(&got, 1));
            EXPECT_TRUE(n && *n == 1);
            EXPECT_EQ(got, 'a' + id);
        }
        EXPECT_EQ(full(), 2);
        conn->close();
    }());
}

// Streams that end give their credit back: one connection carries many more sessions, one after
// another, than the streams the node lets it have open at once.
TEST(QuicInbound, EndedStreamsMakeRoomForNewOnes) {
    asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        Node node;
        auto [seq, at] = co_await node.serve();
        auto conn = co_await node.connect(at);
        Bytes buf(16);
        for (int i = 0; i < 3 * static_cast<int>(QUIC_SERVER_MAX_BIDI_STREAMS) / 2; ++i) {
            auto s = co_await conn->open_stream(std::chrono::milliseconds(500));
            if (!s) throw std::runtime_error(fmt::format("stream {}: {}", i, s.error().message));
            EXPECT_TRUE(co_await write_all(**s, test::bytes("x")));
            EXPECT_TRUE(co_await (*s)->shutdown());
            auto item = co_await seq->next();
            if (!item) throw std::runtime_error("no stream accepted");
            auto& in = *std::get<InboundStreamItem>(*item).stream;
            EXPECT_EQ(co_await read_to_end(in), "x");
            EXPECT_TRUE(co_await in.shutdown());
            EXPECT_EQ(co_await read_to_end(**s), "");
        }
        conn->close();
    }());
}

// In bulk, a stream hands bytes over through its non-blocking forms: writes go into the send
// buffer until it is full, and a writer that had to wait comes back only once a good part of it
// is free; bytes that have arrived are read without waiting.
TEST(QuicStream, BulkTransferTakesTheFastPath) {
    asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        Node node;
        auto [seq, at] = co_await node.serve();
        auto conn = co_await node.connect(at);
        auto opened = co_await conn->open_stream(std::chrono::seconds(5));
        if (!opened) throw std::runtime_error(opened.error().message);
        auto& client = **opened;
        EXPECT_TRUE(co_await write_all(client, test::bytes("o")));
        auto item = co_await seq->next();
        if (!item) throw std::runtime_error("no stream accepted");
        auto& server = *std::get<InboundStreamItem>(*item).stream;

        constexpr std::size_t kChunk = 16 * 1024, kChunks = 256;
        Bytes sent, got;
        std::size_t write_trips = 0, first_run = 0;
        auto writer = [&]() -> Task<void> {
            for (std::size_t i = 0; i < kChunks; ++i) {
                Bytes chunk(kChunk, static_cast<std::uint8_t>(i));
                sent.insert(sent.end(), chunk.begin(), chunk.end());
                for (ConstByteSpan rest(chunk); !rest.empty();) {
                    auto w = client.try_write(rest, true);
                    if (!w) {
                        if (write_trips++ == 0) first_run = i;
                        w = co_await client.write(rest);
                    }
                    if (!*w) throw std::runtime_error(w->error().message);
                    rest = rest.subspan(**w);
                }
            }
            EXPECT_TRUE(co_await client.shutdown());
        };
        auto reader = [&]() -> Task<void> {
            Bytes buf(kChunk);
            for (;;) {
                auto r = server.try_read(buf);
                if (!r) r = co_await server.read(buf);
                if (!*r) throw std::runtime_error(r->error().message);
                if (**r == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
            }
        };
        co_await (writer() && reader());
        EXPECT_EQ(got.size(), sent.size() + 1);  // the "o" that opened the stream
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin() + 1));
        // The whole send buffer (1 MiB) goes in before the first wait; after that, one wait per
        // quarter of it at most, not one per acknowledgement.
        EXPECT_GE(first_run, kChunks / 4 - 1);  // less the "o", perhaps not acknowledged yet
        EXPECT_LT(write_trips, kChunks / 8);

        // The other way: what has arrived comes out of try_read, chunk after chunk.
        const Bytes down(512 * 1024, 0x5a);
        EXPECT_TRUE(co_await write_all(server, down));
        EXPECT_TRUE(co_await server.shutdown());
        EXPECT_TRUE(co_await eventually([&] { return client.buffered() == down.size(); }));
        Bytes buf(kChunk), back;
        while (back.size() < down.size()) {
            auto r = client.try_read(buf);
            if (!r) break;
            EXPECT_TRUE(*r);
            if (!*r || **r == 0) break;
            back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
        }
        EXPECT_EQ(back.size(), down.size());
        EXPECT_TRUE(back == down);
        conn->close();
    }());
}

// The key is the file's first PKCS #8 key whatever stands before it, else its first RSA key, else
// its first EC key; a file with none of the three (an encrypted key only) holds no key for us.
TEST(QuicInbound, KeyFileTable) {
    auto ca = test::make_ca();
    auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
    auto other_ec = test::make_cert("other", "DNS:other.test", &ca, false);
    auto other_rsa = test::make_cert("other", "DNS:other.test", &ca, false, true);
    const auto cert = test::write_temp_file("quic-table.pem", leaf.cert_pem());
    const auto key = [](EVP_PKEY* k, const char* form) { return vintrel::test::key_pem(k, form); };
    struct Case {
        const char* what;
        std::string key_text;
        std::string error;  // empty: accepted; else a part of the error text
    } cases[] = {
        {"pkcs8", key(leaf.key.get(), "pkcs8"), ""},
        {"sec1", key(leaf.key.get(), "traditional"), ""},
        {"pkcs8 after an rsa key", key(other_rsa.key.get(), "traditional") + key(leaf.key.get(), "pkcs8"), ""},
        {"sec1 after an rsa key, which goes first",
         key(other_rsa.key.get(), "traditional") + key(leaf.key.get(), "traditional"), "do not match"},
        {"pkcs8 after the matching sec1 key",
         key(leaf.key.get(), "traditional") + key(other_ec.key.get(), "pkcs8"), "do not match"},
        {"only an encrypted key", key(leaf.key.get(), "encrypted"), "no private keys found"},
        {"no key at all", "this is not a key\n", "no private keys found"},
        {"malformed pem", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = new_quic_server_config(cert, test::write_temp_file("quic-table.key", c.key_text),
                                        {"http/1.1"});
        if (c.error.empty()) {
            EXPECT_TRUE(h) << (h ? "" : h.error().message);
        } else {
            ASSERT_FALSE(h);
            EXPECT_NE(h.error().message.find(c.error), std::string::npos) << h.error().message;
        }
    }
}

// Past the bound of handshakes in progress a new client is asked to prove its address with a
// Retry; a real client answers it and connects, and its streams work as any other's.
TEST(QuicEndpoint, ANewClientPastTheBoundAnswersARetryAndConnects) {
    vintrel::testing::LogCapture log;
    asio::io_context io;
    test::run_task(io, [&]() -> Task<void> {
        auto ca = test::make_ca();
        auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
        auto server_tls = TlsConfig::server(
            test::write_temp_file("quic-retry.pem", leaf.cert_pem()),
            test::write_temp_file("quic-retry.key", vintrel::test::key_pem(leaf.key.get())), {"http/1.1"});
        auto client_tls = TlsConfig::client({"http/1.1"}, test::write_temp_file("quic-retry-ca.pem", ca.cert_pem()));
        if (!server_tls || !client_tls) throw std::runtime_error("tls configuration");
        udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto at = socket.local_endpoint();
        std::vector<std::shared_ptr<Connection>> accepted;
        auto server = Endpoint::serve(std::move(socket), *server_tls,
                                      [&](std::shared_ptr<Connection> c) { accepted.push_back(std::move(c)); },
                                      HandshakeLimits{.retry_above = 0, .max = 4});
        if (!server) throw std::runtime_error(server.error().message);
        auto conn = co_await Connection::connect(udp::socket(co_await asio::this_coro::executor, udp::v4()), at,
                                                 "node.test", *client_tls);
        if (!conn) throw std::runtime_error(conn.error().message);
        EXPECT_TRUE(co_await eventually([&] { return accepted.size() == 1; }));
        auto s = co_await (*conn)->open_stream(std::chrono::seconds(5));
        if (!s) throw std::runtime_error(s.error().message);
        EXPECT_TRUE(co_await write_all(**s, test::bytes("hi")));
        EXPECT_TRUE(co_await (*s)->shutdown());
        auto in = co_await accepted.at(0)->accept_stream();
        if (!in) throw std::runtime_error(in.error().message);
        EXPECT_EQ(co_await read_to_end(**in), "hi");
        EXPECT_EQ(std::ranges::count(log.messages("vintrel::proxy::quic"),
                                     "QUIC: 0 handshakes in progress, new clients must answer a Retry"),
                  1);
        (*conn)->close();
    }());
}

}  // namespace
}  // namespace vintrel::proxy::quic
