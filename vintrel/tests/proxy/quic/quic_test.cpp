// A QUIC client connection against the QUIC inbound on loopback, in one io_context: the sessions
// the inbound forms from a client's streams, its accept channel when nobody takes them, and the
// stream's fast path in bulk.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/fakes.h"
#include "option/option.h"
#include "proxy/datagram.h"
#include "proxy/quic/datagram_io.h"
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
        const auto key =
            test::write_temp_file("quic-node.key", vintrel::test::key_pem(leaf.key.get()));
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

    // The server, a connection to it and one stream of that connection, opened with an "o" that
    // the server's side of the stream has not read yet.
    struct Pair {
        IncomingSequencePtr seq;
        std::shared_ptr<Connection> conn;
        std::unique_ptr<QuicStream> client;
        ProxyStreamPtr server;
    };
    Task<Pair> open_pair() {
        Pair p;
        auto [seq, at] = co_await serve();
        p.seq = std::move(seq);
        p.conn = co_await connect(at);
        auto opened = co_await p.conn->open_stream(std::chrono::seconds(5));
        if (!opened) throw std::runtime_error(opened.error().message);
        p.client = std::move(*opened);
        EXPECT_TRUE(co_await write_all(*p.client, test::bytes("o")));
        auto item = co_await p.seq->next();
        if (!item) throw std::runtime_error("no stream accepted");
        p.server = std::move(std::get<InboundStreamItem>(*item).stream);
        co_return p;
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

// Whether this kernel cuts segmented UDP sends (and so coalesces them for a socket that asks).
bool kernel_segments() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int seg = 0;
    socklen_t len = sizeof seg;
    const bool ok = fd >= 0 && ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 4093);
    return b;
}

// Writes `data` and ends the stream; reads `s` to its end into `got`.
Task<void> send_all(ProxyStream& s, const Bytes& data) {
    if (auto w = co_await write_all(s, data); !w) throw std::runtime_error(w.error().message);
    if (auto e = co_await s.shutdown(); !e) throw std::runtime_error(e.error().message);
}
Task<void> receive_all(ProxyStream& s, Bytes& got) {
    Bytes buf(64 * 1024);
    for (;;) {
        auto n = co_await s.read(buf);
        if (!n) throw std::runtime_error(n.error().message);
        if (*n == 0) co_return;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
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
        auto pair = co_await node.open_pair();
        auto& conn = pair.conn;
        auto& client = *pair.client;
        auto& server = *pair.server;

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

// Bulk both ways, byte-exact, over the batched datagram path: where the kernel has the offloads,
// runs of packets leave as segmented sends and arrive coalesced; on sockets whose kernel refuses
// them (the receive option refused, the first segmented send failing as with EIO) the same bytes
// go one datagram per message.
TEST(QuicDatagrams, BulkBothWaysWithTheOffloadsAndWithout) {
    struct Case {
        const char* what;
        bool refuse;
    } cases[] = {{"offloads where the kernel has them", false}, {"offloads refused", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& counts = datagram_counts();
        const auto segmented = counts.segmented_sends.load();
        const auto coalesced = counts.coalesced_receives.load();
        const auto plain = counts.plain_sends.load();
        refuse_datagram_offloads(c.refuse);
        asio::io_context io;
        test::run_task(io, [&]() -> Task<void> {
            Node node;
            auto pair = co_await node.open_pair();
            auto& client = *pair.client;
            auto& server = *pair.server;
            std::uint8_t first = 0;
            EXPECT_TRUE(co_await server.read(ByteSpan(&first, 1)));
            const Bytes up = pattern(6 << 20, 1), down = pattern(6 << 20, 2);
            Bytes got_up, got_down;
            co_await (send_all(client, up) && receive_all(server, got_up) &&
                      send_all(server, down) && receive_all(client, got_down));
            EXPECT_TRUE(got_up == up) << got_up.size();
            EXPECT_TRUE(got_down == down) << got_down.size();
            pair.conn->close();
        }());
        refuse_datagram_offloads(false);
        if (c.refuse) {
            EXPECT_EQ(counts.segmented_sends.load(), segmented);
            EXPECT_EQ(counts.coalesced_receives.load(), coalesced);
            EXPECT_GT(counts.plain_sends.load(), plain);
        } else if (kernel_segments()) {
            EXPECT_GT(counts.segmented_sends.load(), segmented);
            EXPECT_GT(counts.coalesced_receives.load(), coalesced);
        }
    }
}

// Datagrams too short to hold a packet of ours are dropped one by one, also when they arrive
// coalesced into one buffer; the endpoint serves a real client after them.
TEST(QuicEndpoint, ShortDatagramsOfACoalescedBufferAreDroppedOneByOne) {
    if (!kernel_segments()) GTEST_SKIP() << "no segmented UDP sends on this kernel";
    vintrel::testing::LogCapture log;
    asio::io_context io;
    test::run_task(io, [&]() -> Task<void> {
        Node node;
        auto [seq, at] = co_await node.serve();
        const auto coalesced = datagram_counts().coalesced_receives.load();
        // 10 + 10 + 10 + 5 bytes, sent as one segmented buffer.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int seg = 10;
        EXPECT_EQ(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
        const Bytes junk(35, 0x40);
        EXPECT_EQ(::sendto(fd, junk.data(), junk.size(), 0, at.data(), at.size()), 35);
        ::close(fd);
        auto dropped = [&](std::string_view size) {
            const auto tail = fmt::format(" dropped: {} bytes is too short", size);
            return std::ranges::count_if(log.messages("vintrel::proxy::quic"),
                                         [&](const std::string& m) { return m.ends_with(tail); });
        };
        EXPECT_TRUE(co_await eventually([&] { return dropped("10") == 3 && dropped("5") == 1; }));
        EXPECT_GT(datagram_counts().coalesced_receives.load(), coalesced);
        auto conn = co_await node.connect(at);
        auto s = co_await conn->open_stream(std::chrono::seconds(5));
        if (!s) throw std::runtime_error(s.error().message);
        EXPECT_TRUE(co_await write_all(**s, test::bytes("hi")));
        EXPECT_TRUE(co_await (*s)->shutdown());
        auto item = co_await seq->next();
        if (!item) throw std::runtime_error("no stream accepted");
        EXPECT_EQ(co_await read_to_end(*std::get<InboundStreamItem>(*item).stream), "hi");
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
        {"pkcs8 after an rsa key",
         key(other_rsa.key.get(), "traditional") + key(leaf.key.get(), "pkcs8"), ""},
        {"sec1 after an rsa key, which goes first",
         key(other_rsa.key.get(), "traditional") + key(leaf.key.get(), "traditional"),
         "do not match"},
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
            test::write_temp_file("quic-retry.key", vintrel::test::key_pem(leaf.key.get())),
            {"http/1.1"});
        auto client_tls = TlsConfig::client(
            {"http/1.1"}, test::write_temp_file("quic-retry-ca.pem", ca.cert_pem()));
        if (!server_tls || !client_tls) throw std::runtime_error("tls configuration");
        udp::socket socket(co_await asio::this_coro::executor,
                           udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto at = socket.local_endpoint();
        std::vector<std::shared_ptr<Connection>> accepted;
        auto server = Endpoint::serve(
            std::move(socket), *server_tls,
            [&](std::shared_ptr<Connection> c) { accepted.push_back(std::move(c)); },
            HandshakeLimits{.retry_above = 0, .max = 4});
        if (!server) throw std::runtime_error(server.error().message);
        auto conn =
            co_await Connection::connect(udp::socket(co_await asio::this_coro::executor, udp::v4()),
                                         at, "node.test", *client_tls);
        if (!conn) throw std::runtime_error(conn.error().message);
        EXPECT_TRUE(co_await eventually([&] { return accepted.size() == 1; }));
        auto s = co_await (*conn)->open_stream(std::chrono::seconds(5));
        if (!s) throw std::runtime_error(s.error().message);
        EXPECT_TRUE(co_await write_all(**s, test::bytes("hi")));
        EXPECT_TRUE(co_await (*s)->shutdown());
        auto in = co_await accepted.at(0)->accept_stream();
        if (!in) throw std::runtime_error(in.error().message);
        EXPECT_EQ(co_await read_to_end(**in), "hi");
        EXPECT_EQ(
            std::ranges::count(log.messages("vintrel::proxy::quic"),
                               "QUIC: 0 handshakes in progress, new clients must answer a Retry"),
            1);
        (*conn)->close();
    }());
}

}  // namespace
}  // namespace vintrel::proxy::quic
