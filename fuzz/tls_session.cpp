// A TLS session of the engine after its handshake, as client (the TLS outbound's side) or server
// (the inbound's), against an OpenSSL peer that sends what the fuzzer says: data, key updates
// (asked for or not), session tickets, renegotiation requests on TLS 1.2, alerts and raw bytes in
// place of records, a close_notify; while the engine reads all the time and writes, gathers,
// flushes and shuts down, and while the stream below the engine refuses its writes when told.
// The handshake itself is a real one, so the input is all post-handshake.
//   input: setup (1 byte: bit 0 the engine is the client, bit 1 TLS 1.2), then steps of two
//          bytes, an operation and its argument:
//          0 the peer sends arg * 61 + 1 bytes of data     1 the peer asks for a key update
//          2 the peer updates its keys without asking      3 the peer sends a session ticket
//          4 the peer asks for a renegotiation              5 the peer sends the next arg bytes
//                                                             of the input as they stand
//          6 the peer sends a plaintext alert (arg: its description)
//          7 the engine's stream below stops taking bytes   8 ... takes them again
//          9 the engine writes arg * 97 + 1 bytes           10 the engine gathers arg + 1 bytes
//          11 the engine flushes                            12 the peer sends its close_notify
//          13 the engine shuts its sending side down
//          The engine's awaited calls run beside the following steps, one at a time; at the end
//          its stream below takes bytes again and both sides end their sending.
#include "proxy/tls/test_certs.h"
#include "proxy/tls/tls_stream.h"
#include "support/gated_stream.h"
#include "support/harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>

using namespace vintrel;
using proxy::tls::TlsStream;

namespace {

struct Ctxs {
    proxy::tls::SharedSslCtx server;
    proxy::tls::SharedSslCtx client;
};

const Ctxs& ctxs() {
    static const Ctxs c = [] {
        static const auto leaf = test::make_cert("node.test", "DNS:node.test", nullptr, false);
        Ctxs made;
        made.server = test::make_server_ctx(leaf).ctx;
        made.client = proxy::tls::share_ssl_ctx(SSL_CTX_new(TLS_client_method()));
        if (!made.client) fuzz::crash("client context");
        SSL_CTX_set_verify(made.client.get(), SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return c;
}

// Written by the engine in all: bounds one input's work.
constexpr std::size_t kWriteBudget = 4 << 20;

struct Run {
    boost::asio::io_context io;
    test::GatedStream* gate = nullptr;
    ProxyStream* wire = nullptr;  // below the peer's session: raw bytes go in between its records
    std::unique_ptr<TlsStream> engine;
    std::unique_ptr<TlsStream> peer;
    int tasks = 0;             // background tasks still running
    bool engine_busy = false;  // an awaited write, flush or shutdown of the engine is under way
    bool engine_shut = false;
    bool peer_shut = false;
    std::size_t written = 0;
    Bytes data = Bytes(256 * 97 + 1, 0x5a);

    // Starts `task` beside the steps.
    void spawn(Task<void> task) {
        ++tasks;
        boost::asio::co_spawn(
            io,
            [](Run& r, Task<void> t) -> Task<void> {
                co_await std::move(t);
                --r.tasks;
            }(*this, std::move(task)),
            boost::asio::detached);
    }
    // One awaited call of the engine's writing side at a time, beside the steps; false when one
    // is under way already (or the side is shut down).
    bool engine_call(std::function<Task<void>()> call) {
        if (engine_busy || engine_shut) return false;
        engine_busy = true;
        spawn([](Run& r, std::function<Task<void>()> c) -> Task<void> {
            co_await c();
            r.engine_busy = false;
        }(*this, std::move(call)));
        return true;
    }
};

Task<void> read_to_end(ProxyStream& s) {
    Bytes buf(4096);
    for (int i = 0; i < (1 << 20); ++i) {
        std::optional<Result<std::size_t>> n;
        if (i % 2 == 1) n = s.try_read(buf);
        if (!n) n = co_await s.read(buf);
        if (!*n || **n == 0) co_return;
        if (**n > buf.size()) fuzz::crash("a read reports more bytes than its buffer holds");
    }
}

Task<void> peer_step(Run& r, std::uint8_t op, std::uint8_t arg, fuzz::Input& in) {
    SSL* ssl = r.peer->native_handle();
    const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
    switch (op) {
        case 0:
            (void)co_await write_all(*r.peer, ConstByteSpan(r.data).first(arg * 61u + 1));
            break;
        case 1:
        case 2:
            if (!tls13) break;
            (void)SSL_key_update(ssl,
                                 op == 1 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
            (void)co_await write_all(*r.peer, ConstByteSpan(r.data).first(1));
            break;
        case 3:
            if (!tls13 || !SSL_is_server(ssl)) break;
            (void)SSL_new_session_ticket(ssl);
            (void)SSL_do_handshake(ssl);
            break;
        case 4:
            if (tls13) break;
            SSL_clear_options(ssl, SSL_OP_NO_RENEGOTIATION);
            (void)SSL_renegotiate(ssl);
            (void)SSL_do_handshake(ssl);
            break;
        case 5: (void)co_await write_all(*r.wire, in.take(arg)); break;
        case 6: {
            const std::uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, arg};
            (void)co_await write_all(*r.wire, alert);
            break;
        }
        default: break;
    }
    ERR_clear_error();
}

Task<std::tuple<Result<void>, Result<void>>> handshakes(Run& r) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (r.engine->handshake() && r.peer->handshake());
}

Task<void> steps(Run& r, fuzz::Input& in) {
    r.spawn(read_to_end(*r.engine));
    r.spawn(read_to_end(*r.peer));
    for (int i = 0; i < 4096 && !in.empty(); ++i) {
        const std::uint8_t op = in.byte() % 14;
        const std::uint8_t arg = in.byte();
        if (op <= 6) {
            if (!r.peer_shut) co_await peer_step(r, op, arg, in);
        } else if (op == 7) {
            r.gate->shut();
        } else if (op == 8) {
            r.gate->open();
        } else if (op == 9) {
            const std::size_t n = arg * 97u + 1;
            if (r.written + n > kWriteBudget) continue;
            r.written += n;
            r.engine_call([&r, n]() -> Task<void> {
                (void)co_await write_all(*r.engine, ConstByteSpan(r.data).first(n));
            });
        } else if (op == 10) {
            if (r.engine_busy || r.engine_shut) continue;
            (void)r.engine->try_write(ConstByteSpan(r.data).first(arg + 1u), true);
        } else if (op == 11) {
            r.engine_call([&r]() -> Task<void> { (void)co_await r.engine->flush(); });
        } else if (op == 12) {
            if (r.peer_shut) continue;
            r.peer_shut = true;
            (void)co_await r.peer->shutdown();
        } else {
            if (r.engine_call([&r]() -> Task<void> { (void)co_await r.engine->shutdown(); }))
                r.engine_shut = true;
        }
        co_await test::yield_times(2);
    }
    // The end: the engine's writes go through, then both sides end their sending.
    r.gate->open();
    for (int i = 0; i < 100'000 && r.engine_busy; ++i) co_await test::yield_now();
    if (r.engine_busy) fuzz::crash("an engine write never ended once its stream took bytes");
    if (!r.engine_shut) (void)co_await r.engine->shutdown();
    if (!r.peer_shut) (void)co_await r.peer->shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const std::uint8_t setup = in.byte();
    const bool engine_client = (setup & 1) != 0;
    const bool tls12 = (setup & 2) != 0;

    Run r;
    // Large enough that only the gate ever makes the engine's writes wait.
    auto [a, b] = test::make_memory_pipe(r.io.get_executor(), 64 << 20);
    auto gate = std::make_unique<test::GatedStream>(std::move(a), r.io.get_executor());
    r.gate = gate.get();
    r.wire = b.get();
    const auto& c = ctxs();
    auto engine = TlsStream::create(
        engine_client ? c.client : c.server,
        engine_client ? TlsStream::Role::Client : TlsStream::Role::Server, std::move(gate));
    auto peer = TlsStream::create(engine_client ? c.server : c.client,
                                  engine_client ? TlsStream::Role::Server : TlsStream::Role::Client,
                                  std::move(b));
    if (!engine || !peer) fuzz::crash("tls sessions");
    r.engine = std::move(*engine);
    r.peer = std::move(*peer);
    if (tls12) SSL_set_max_proto_version(r.peer->native_handle(), TLS1_2_VERSION);

    auto [e, p] = fuzz::finish(r.io, handshakes(r));
    if (!e || !p) fuzz::crash("the handshake failed");

    fuzz::finish(r.io, steps(r, in));
    fuzz::settle(r.io);
    if (r.tasks != 0) {
        r.io.restart();
        r.io.run_for(std::chrono::seconds(5));
        if (r.tasks != 0) fuzz::crash("a read or write of the session never ends");
    }
    return 0;
}
