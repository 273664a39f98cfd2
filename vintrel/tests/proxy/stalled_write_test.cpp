// Every stream layer while its writer waits on a stream below that takes nothing: the layer's
// other side (its reading side, answering what the peer sends) keeps working, and once the stream
// below moves again every byte the writer handed over arrives, in order, with a clean end.
#include "proxy/amux/acceptor.h"
#include "proxy/amux/connector.h"
#include "proxy/http/stream.h"
#include "proxy/obfs/http.h"
#include "proxy/obfs/tls.h"
#include "proxy/shadowsocks/stream.h"
#include "proxy/tls/tls_stream.h"
#include "proxy/vmess/stream.h"
#include "proxy/ws/stream.h"

#include "proxy/tls/test_certs.h"
#include "proxy/vmess/peer.h"
#include "support/gated_stream.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>

namespace vintrel {
namespace {

namespace asio = boost::asio;
namespace amux = proxy::amux;
namespace http = proxy::http;
namespace obfs = proxy::obfs;
namespace shadowsocks = proxy::shadowsocks;
namespace tls = proxy::tls;
namespace vmess = proxy::vmess;
namespace ws = proxy::ws;
using namespace boost::asio::experimental::awaitable_operators;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    return b;
}

// The layer under test over the gate (`writer`), and its peer over the far end of the pipe:
// either the layer's own other end, or (with `decode`) the far end itself, whose bytes to their
// end `decode` turns back into what was written.
struct Ends {
    ProxyStreamPtr writer;
    ProxyStreamPtr peer;
    std::function<Bytes(const Bytes&)> decode;
    // Anything else the ends need kept alive (a multiplexed connection).
    std::shared_ptr<void> keep;
};

struct Layer {
    std::string name;
    // Builds both ends (a handshake runs with the gate open).
    std::function<Task<Ends>(ProxyStreamPtr below, ProxyStreamPtr far)> make;
    // Drives the writer's other side while its write waits: the peer sends what makes the writer's
    // reading side act, and the writer reads it.
    std::function<Task<void>(Ends&)> poke;
};

// A poke that needs only the two streams.
template <class F>
std::function<Task<void>(Ends&)> on_streams(F f) {
    return [f](Ends& e) { return f(*e.writer, *e.peer); };
}

// ---- TLS: the peer asks for key updates; each answer is made by the reading side -------------

struct TlsCtxs {
    tls::SharedSslCtx server;
    tls::SharedSslCtx client;
};

const TlsCtxs& tls_ctxs() {
    static const TlsCtxs c = [] {
        static const test::TestCert ca = test::make_ca();
        static const test::TestCert leaf =
            test::make_cert("node.test", "DNS:node.test", &ca, false);
        TlsCtxs made;
        made.server = test::make_server_ctx(leaf).ctx;
        made.client = tls::share_ssl_ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(made.client.get(), SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return c;
}

Task<Ends> tls_pair(ProxyStreamPtr below, ProxyStreamPtr far) {
    auto client =
        tls::TlsStream::create(tls_ctxs().client, tls::TlsStream::Role::Client, std::move(below));
    auto server =
        tls::TlsStream::create(tls_ctxs().server, tls::TlsStream::Role::Server, std::move(far));
    if (!client || !server) throw std::runtime_error("tls session");
    auto [c, s] = co_await ((*client)->handshake() && (*server)->handshake());
    if (!c || !s) throw std::runtime_error("tls handshake");
    co_return Ends{std::move(*client), std::move(*server)};
}

// Enough answers that they outgrow whatever room the held ciphertext had.
constexpr int kKeyUpdates = 400;

Task<void> tls_key_updates(ProxyStream& writer, ProxyStream& peer) {
    auto& server = static_cast<tls::TlsStream&>(peer);
    Bytes one(1);
    for (int i = 0; i < kKeyUpdates; ++i) {
        if (SSL_key_update(server.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1)
            throw std::runtime_error("key update");
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        if (!co_await write_all(peer, ConstByteSpan(&byte, 1)) || !co_await peer.flush())
            throw std::runtime_error("peer write");
        auto n = co_await writer.read(one);
        if (!n || *n != 1 || one[0] != byte) throw std::runtime_error("writer read");
    }
}

// ---- WebSocket: the peer pings; the answers are the reading side's ------------------------------

// The payload of the binary messages in `wire`, which must end with a close message when
// `close_last`; every frame is checked, and a ping answered meanwhile must be there.
Bytes ws_payloads(const Bytes& wire, bool masked, bool close_last) {
    Bytes out;
    std::size_t pos = 0, pongs = 0;
    bool closed = false;
    while (pos + 2 <= wire.size()) {
        const std::uint8_t op = wire[pos] & 0x0F;
        std::uint64_t len = wire[pos + 1] & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
            len = (std::uint64_t{wire[pos + 2]} << 8) | wire[pos + 3];
            head += 2;
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | wire[pos + 2 + i];
            head += 8;
        }
        EXPECT_EQ((wire[pos + 1] & 0x80) != 0, masked);
        const std::uint8_t* key = wire.data() + pos + head;
        if (masked) head += 4;
        if (pos + head + len > wire.size()) break;
        if (op == 0x2) {
            for (std::uint64_t i = 0; i < len; ++i)
                out.push_back(wire[pos + head + i] ^ (masked ? key[i & 3] : 0));
        } else if (op == 0xA) {
            ++pongs;
        } else if (op == 0x8) {
            closed = true;
        } else {
            ADD_FAILURE() << "unexpected opcode " << int(op);
        }
        pos += head + len;
    }
    EXPECT_EQ(pos, wire.size()) << "a frame cut off";
    EXPECT_GT(pongs, 0u);
    if (close_last) {
        EXPECT_TRUE(closed);
    }
    return out;
}

Task<Ends> ws_pair(ProxyStreamPtr below, ProxyStreamPtr far, ws::WebSocketStream::Role role) {
    const bool client = role == ws::WebSocketStream::Role::Client;
    // A client's frames are masked; its drop closes, a server's does not.
    co_return Ends{std::make_unique<ws::WebSocketStream>(std::move(below), role), std::move(far),
                   [client](const Bytes& wire) { return ws_payloads(wire, client, client); }};
}

Task<void> ws_pings(ProxyStream& writer, ProxyStream& far, bool masked) {
    Bytes one(1);
    for (int i = 0; i < 50; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        // A ping with 4 bytes, then a binary message of one byte (masked with a zero key).
        Bytes frames{0x89, 0x04, 'p', 'i', 'n', 'g', 0x82, 0x01, byte};
        if (masked) {
            frames = {0x89, 0x84, 0, 0, 0, 0, 'p', 'i', 'n', 'g', 0x82, 0x81, 0, 0, 0, 0, byte};
        }
        if (!co_await write_all(far, frames)) throw std::runtime_error("peer write");
        auto n = co_await writer.read(one);
        if (!n || *n != 1 || one[0] != byte) throw std::runtime_error("writer read");
    }
}

// ---- Layers whose reading side only reads ----------------------------------------------------

// The peer sends `count` single bytes (each through `send`), the writer reads each.
Task<void> read_bytes(ProxyStream& writer, const std::function<Task<void>(std::uint8_t)>& send,
                      int count = 20) {
    Bytes one(1);
    for (int i = 0; i < count; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(i + 1);
        co_await send(byte);
        auto n = co_await writer.read(one);
        if (!n || *n != 1 || one[0] != byte) throw std::runtime_error("writer read");
    }
}

Task<void> peer_sends(ProxyStream& writer, ProxyStream& peer) {
    co_await read_bytes(writer, [&peer](std::uint8_t b) -> Task<void> {
        if (!co_await write_all(peer, ConstByteSpan(&b, 1)) || !co_await peer.flush())
            throw std::runtime_error("peer write");
    });
}

// The same over a far end that carries bytes unchanged.
Task<void> raw_sends(ProxyStream& writer, ProxyStream& far) {
    co_await read_bytes(writer, [&far](std::uint8_t b) -> Task<void> {
        if (!co_await write_all(far, ConstByteSpan(&b, 1))) throw std::runtime_error("peer write");
    });
}

Task<Ends> shadowsocks_pair(ProxyStreamPtr below, ProxyStreamPtr far) {
    auto w = shadowsocks::new_shadowsocks_stream(std::move(below), "aes-128-gcm", "pw");
    auto p = shadowsocks::new_shadowsocks_stream(std::move(far), "aes-128-gcm", "pw");
    if (!w || !p) throw std::runtime_error("shadowsocks stream");
    co_return Ends{std::move(*w), std::move(*p), {}, {}};
}

Task<Ends> vmess_pair(ProxyStreamPtr below, ProxyStreamPtr far) {
    const auto keys = vmess::test::fixed_keys();
    auto server = std::make_shared<vmess::test::ServerPeer>(vmess::test::ServerPeer::create(keys));
    server->response_header(keys.response_header);
    co_return Ends{vmess::test::client_stream(std::move(below), keys), std::move(far),
                   [server](const Bytes& wire) {
                       Bytes out;
                       for (auto& c : server->decode(wire))
                           out.insert(out.end(), c.payload.begin(), c.payload.end());
                       return out;
                   },
                   server};
}

Task<void> vmess_server_sends(ProxyStream& writer, ProxyStream& far, vmess::test::ServerPeer& s) {
    co_await read_bytes(writer, [&](std::uint8_t b) -> Task<void> {
        s.chunk(ConstByteSpan(&b, 1));
        if (!co_await write_all(far, std::exchange(s.wire, {})))
            throw std::runtime_error("peer write");
    });
}

// Reads from `far` up to and including `marker`.
Task<void> skip_through(ProxyStream& far, std::string_view marker) {
    std::string got;
    Bytes one(1);
    while (got.size() < 4096 && got.find(marker) == std::string::npos) {
        auto n = co_await far.read(one);
        if (!n || *n == 0) throw std::runtime_error("preamble");
        got.push_back(static_cast<char>(one[0]));
    }
}

Bytes as_is(const Bytes& b) {
    return b;
}

Task<Ends> obfs_http_pair(ProxyStreamPtr below, ProxyStreamPtr far) {
    auto prefix = std::make_shared<const Bytes>(test::bytes("GET / HTTP/1.1\r\nHost: h\r\nKey: "));
    ProxyStreamPtr w = std::make_unique<obfs::ObfsHttpStream>(std::move(below), prefix);
    // The request goes with the first write; what follows passes unchanged.
    if (!co_await write_all(*w, test::bytes("x"))) throw std::runtime_error("request");
    co_await skip_through(*far, "\r\n\r\nx");
    if (!co_await write_all(*far, test::bytes("HTTP/1.1 101 Switching Protocols\r\n\r\n")))
        throw std::runtime_error("reply");
    co_return Ends{std::move(w), std::move(far), as_is, {}};
}

Task<Ends> obfs_tls_pair(ProxyStreamPtr below, ProxyStreamPtr far) {
    ProxyStreamPtr w = std::make_unique<obfs::ObfsTlsStream>(
        std::move(below), std::make_shared<const std::string>("h.example"));
    // The first write rides in the hello; then every write is application data records.
    if (!co_await write_all(*w, test::bytes("x"))) throw std::runtime_error("hello");
    Bytes head(5);
    if (!co_await read_exact(*far, head)) throw std::runtime_error("hello head");
    Bytes hello((std::size_t{head[3]} << 8) | head[4]);
    if (!co_await read_exact(*far, hello)) throw std::runtime_error("hello body");
    // The server's hello is skipped by length, the head of the first record after it included:
    // that record comes empty here.
    Bytes hello_back(obfs::OBFS_TLS_SERVER_HELLO_SKIP, 0x16);
    const std::uint8_t first[] = {0x17, 0x03, 0x03, 0x00, 0x00};
    std::copy(first, first + 3, hello_back.end() - 3);
    hello_back.insert(hello_back.end(), first + 3, first + 5);
    if (!co_await write_all(*far, hello_back)) throw std::runtime_error("server hello");
    co_return Ends{
        std::move(w),
        std::move(far),
        [](const Bytes& wire) {
            Bytes out;
            std::size_t pos = 0;
            while (pos + 5 <= wire.size()) {
                EXPECT_EQ(wire[pos], 0x17);
                const std::size_t len = (std::size_t{wire[pos + 3]} << 8) | wire[pos + 4];
                if (pos + 5 + len > wire.size()) break;
                out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(pos + 5),
                           wire.begin() + static_cast<std::ptrdiff_t>(pos + 5 + len));
                pos += 5 + len;
            }
            EXPECT_EQ(pos, wire.size()) << "a record cut off";
            return out;
        },
        {}};
}

Task<void> obfs_tls_records(ProxyStream& writer, ProxyStream& far) {
    co_await read_bytes(writer, [&far](std::uint8_t b) -> Task<void> {
        const Bytes record{0x17, 0x03, 0x03, 0x00, 0x01, b};
        if (!co_await write_all(far, record)) throw std::runtime_error("peer write");
    });
}

Task<Ends> http_tunnel_pair(ProxyStreamPtr below, ProxyStreamPtr far) {
    co_return Ends{std::make_unique<http::HttpInboundStream>(Bytes{}, std::move(below)),
                   std::move(far),
                   as_is,
                   {}};
}

Task<Ends> amux_pair(ProxyStreamPtr below, ProxyStreamPtr far) {
    auto ex = co_await asio::this_coro::executor;
    struct Mux {
        std::unique_ptr<amux::MuxConnector> connector;
        std::unique_ptr<amux::MuxAcceptor> acceptor;
    };
    auto mux = std::make_shared<Mux>();
    mux->connector = std::make_unique<amux::MuxConnector>(ex, std::move(below),
                                                          amux::ConnectorLimits{8, 8, 0, 0});
    mux->acceptor = std::make_unique<amux::MuxAcceptor>(ex, std::move(far));
    ProxyStreamPtr w = mux->connector->new_stream();
    if (!w || !co_await write_all(*w, test::bytes("x")) || !co_await w->flush())
        throw std::runtime_error("mux stream");
    ProxyStreamPtr p = co_await mux->acceptor->accept();
    Bytes one(1);
    if (!p || !co_await read_exact(*p, one)) throw std::runtime_error("mux accept");
    co_return Ends{std::move(w), std::move(p), {}, mux};
}

std::vector<Layer> layers() {
    using Role = ws::WebSocketStream::Role;
    return {
        {"tls", tls_pair, on_streams(tls_key_updates)},
        {"ws_client",
         [](ProxyStreamPtr b, ProxyStreamPtr f) {
             return ws_pair(std::move(b), std::move(f), Role::Client);
         },
         on_streams([](ProxyStream& w, ProxyStream& f) { return ws_pings(w, f, false); })},
        {"ws_server",
         [](ProxyStreamPtr b, ProxyStreamPtr f) {
             return ws_pair(std::move(b), std::move(f), Role::Server);
         },
         on_streams([](ProxyStream& w, ProxyStream& f) { return ws_pings(w, f, true); })},
        {"shadowsocks", shadowsocks_pair, on_streams(peer_sends)},
        {"vmess", vmess_pair,
         [](Ends& e) {
             return vmess_server_sends(*e.writer, *e.peer,
                                       *std::static_pointer_cast<vmess::test::ServerPeer>(e.keep));
         }},
        {"obfs_http", obfs_http_pair, on_streams(raw_sends)},
        {"obfs_tls", obfs_tls_pair, on_streams(obfs_tls_records)},
        {"http_tunnel", http_tunnel_pair, on_streams(raw_sends)},
        {"amux", amux_pair, on_streams(peer_sends)},
    };
}

void PrintTo(const Layer& layer, std::ostream* os) {
    *os << layer.name;
}

class StalledWrite : public ::testing::TestWithParam<Layer> {};

TEST_P(StalledWrite, OtherSideWorksAndEveryByteArrives) {
    asio::io_context io;
    // Room for everything: once the gate opens, nothing waits for the peer's reads.
    auto [a, b] = test::make_memory_pipe(io.get_executor(), 4 << 20);
    auto gate_owned = std::make_unique<test::GatedStream>(std::move(a), io.get_executor());
    auto* gate = gate_owned.get();
    const Layer& layer = GetParam();
    // Until done: a multiplexed connection's loops stay behind, waiting.
    Ends ends = test::run_until_done(io, layer.make(std::move(gate_owned), std::move(b)));

    const Bytes data = pattern(1024 * 1024 + 333);
    bool poked = false;
    gate->shut();
    auto send = [&]() -> Task<Result<void>> {
        ProxyStream& writer = *ends.writer;
        // Gathered small writes first (taken with `more`, or written when refused), then large
        // awaited ones.
        std::size_t off = 0;
        while (off < 8000) {
            auto part = ConstByteSpan(data).subspan(off, 1000 - off % 1000);
            auto t = writer.try_write(part, true);
            if (t && !*t) co_return fail(t->error());
            if (t) {
                off += **t;
                continue;
            }
            if (auto w = co_await write_all(writer, part); !w) co_return w;
            off += part.size();
        }
        if (auto w = co_await write_all(writer, ConstByteSpan(data).subspan(off)); !w) co_return w;
        if (auto f = co_await writer.flush(); !f) co_return f;
        auto r = co_await writer.shutdown();
        // Dropped as a session drops it (the far end sees the end of the pipe), once its other
        // side is done: a layer that queues what it takes (the multiplexer) gets here before.
        for (int i = 0; i < 10'000 && !poked; ++i) co_await test::yield_now();
        ends.writer.reset();
        co_return r;
    };
    auto drive = [&]() -> Task<void> {
        for (int i = 0; i < 10'000 && gate->waiting() == 0; ++i) co_await test::yield_now();
        EXPECT_GT(gate->waiting(), 0) << "the writer never waited below";
        try {
            co_await layer.poke(ends);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "while the write waited: " << e.what();
        }
        poked = true;
        gate->open();
    };
    auto receive = [&]() -> Task<Result<Bytes>> {
        Bytes got, buf(7000);
        for (int i = 0; i < 1'000'000; ++i) {
            auto n = co_await ends.peer->read(buf);
            if (!n) co_return fail(n.error());
            if (*n == 0) co_return ends.decode ? ends.decode(got) : got;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return fail_other("too many reads");
    };
    auto [sent, got] =
        test::run_until_done(io, [&]() -> Task<std::tuple<Result<void>, Result<Bytes>>> {
            auto [s, g] = co_await (send() && drive() && receive());
            co_return std::tuple{std::move(s), std::move(g)};
        }());
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
    // What the ends left running (a multiplexed connection's loops) ends with them.
    ends = Ends{};
    io.restart();
    io.run_for(std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Layers, StalledWrite, ::testing::ValuesIn(layers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vintrel
