// What an established QUIC connection makes of its peer's 1-RTT packets, in either role: the
// node's endpoint (a server connection, whose streams the harness accepts as the inbound does) or
// the outbound's client connection (one stream opened, as a session does). The harness plays the
// peer with ngtcp2 and GnuTLS of its own through the handshake, learns the peer's 1-RTT secrets
// from GnuTLS's key log (the suite pinned to AES-128-GCM), then writes short-header packets of
// the fuzzer's frames itself, sealed with those keys, so the fuzzer writes every frame in the
// clear. What the engine sends back is dropped, except for the packet numbers it used.
//   input: the role (1 byte: bit 0 set for the client), then records, each a kind (1 byte), a
//          body length (2 bytes) and the body:
//          0  a 1-RTT packet: the body's first byte holds the packet number's length less one
//             (bits 0-1), a key update before this packet (bit 2), the previous packet's number
//             again (bit 3), an ACK of every packet the engine has sent so far in front of the
//             frames (bit 4) and the spin bit (bit 5); the rest is the frames;
//          1  the engine's side of a stream: body[0] the action (0 open a stream, client only;
//             1 write, 2 read, 3 try_write then flush, 4 try_read, 5 shut down, 6 drop the
//             stream, 7 close the connection), body[1] which of the streams held (in the order
//             they came), body[2..3] how many bytes;
//          2  one datagram as it stands, from the peer's address;
//          3  time passes: body[0] milliseconds (at most 63) of the engine's timers.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "common/abort_handle.h"
#include "proxy/quic/connection.h"
#include "proxy/quic/endpoint.h"
#include "proxy/tls/test_certs.h"
#include "support/harness.h"
#include "support/quic_peer.h"

using namespace vintrel;
namespace asio = boost::asio;
using asio::ip::udp;
using namespace fuzz::quic;

namespace {

constexpr const char* kAlpn = "vintrel-fuzz";
// The peer's suite and group, so that the keys it logs are AES-128-GCM's.
constexpr const char* kPeerPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "-GROUP-ALL:+GROUP-X25519";
constexpr std::size_t kCidLen = 8;
// The harness's own packet numbers start well past those the peer's ngtcp2 used in the handshake.
constexpr std::uint64_t kFirstPn = 1000;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

struct Certs {
    std::string ca_path, cert_pem, key_pem, cert_path, key_path;
};

const Certs& certs() {
    static const Certs c = [] {
        auto ca = test::make_ca();
        auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
        Certs out;
        out.ca_path = test::write_temp_file("fuzz-quic-frames-ca.pem", ca.cert_pem());
        out.cert_pem = leaf.cert_pem();
        out.key_pem = test::key_pem(leaf.key.get());
        out.cert_path = test::write_temp_file("fuzz-quic-frames-node.pem", out.cert_pem);
        out.key_path = test::write_temp_file("fuzz-quic-frames-node.key", out.key_pem);
        return out;
    }();
    return c;
}

// The harness's side of the connection through the handshake: ngtcp2 and GnuTLS, with its
// randomness fixed, and the traffic secrets GnuTLS logs.
struct Peer {
    bool server = false;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage local{}, remote{};
    socklen_t local_len = 0, remote_len = 0;
    Bytes client_secret, server_secret;
    bool completed = false, confirmed = false;
    // Past the handshake the peer's ngtcp2 reads nothing more: the harness writes its packets.
    bool retired = false;
    std::uint8_t counter = 0;

    ~Peer() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
        if (cred) gnutls_certificate_free_credentials(cred);
    }

    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
                           {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len},
                           nullptr};
    }

    static Peer& of(void* user) { return *static_cast<Peer*>(user); }

    static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        std::memset(dest, 0x5a, len);
    }
    static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                          void* user) {
        auto& p = of(user);
        ++p.counter;
        std::memset(cid->data, p.counter, len);
        cid->datalen = len;
        std::memset(token, p.counter, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    static int on_completed(ngtcp2_conn*, void* user) {
        of(user).completed = true;
        return 0;
    }
    static int on_confirmed(ngtcp2_conn*, void* user) {
        of(user).confirmed = true;
        return 0;
    }
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Peer*>(ref->user_data)->conn;
    }
    static int on_keylog(gnutls_session_t session, const char* label,
                         const gnutls_datum_t* secret) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto& p = *static_cast<Peer*>(ref->user_data);
        const Bytes s(secret->data, secret->data + secret->size);
        if (std::strcmp(label, "CLIENT_TRAFFIC_SECRET_0") == 0) p.client_secret = s;
        if (std::strcmp(label, "SERVER_TRAFFIC_SECRET_0") == 0) p.server_secret = s;
        return 0;
    }

    ngtcp2_callbacks callbacks() const {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = on_rand;
        cb.get_new_connection_id = on_new_cid;
        cb.handshake_completed = on_completed;
        cb.handshake_confirmed = on_confirmed;
        return cb;
    }

    // Small windows, so that the fuzzer's MAX_DATA and MAX_STREAM_DATA frames are what lets the
    // engine go on writing.
    void settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi = 2;
        params.initial_max_streams_uni = 0;
        params.initial_max_stream_data_bidi_local = 16384;
        params.initial_max_stream_data_bidi_remote = 16384;
        params.initial_max_data = 65536;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    }

    void init_tls() {
        if (gnutls_init(
                &tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) < 0 ||
            (server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls)) != 0 ||
            gnutls_priority_set_direct(tls, kPeerPriority, nullptr) < 0 ||
            gnutls_certificate_allocate_credentials(&cred) < 0)
            fuzz::crash("the peer's TLS session");
        if (server) {
            const auto& c = certs();
            gnutls_datum_t cert{
                reinterpret_cast<unsigned char*>(const_cast<char*>(c.cert_pem.data())),
                static_cast<unsigned>(c.cert_pem.size())};
            gnutls_datum_t key{
                reinterpret_cast<unsigned char*>(const_cast<char*>(c.key_pem.data())),
                static_cast<unsigned>(c.key_pem.size())};
            if (gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM) < 0)
                fuzz::crash("the peer's certificate");
        } else {
            gnutls_server_name_set(tls, GNUTLS_NAME_DNS, "node.test", 9);
        }
        if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred) < 0)
            fuzz::crash("the peer's credentials");
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                            static_cast<unsigned>(std::strlen(kAlpn))};
        if (gnutls_alpn_set_protocols(tls, &alpn, 1, 0) < 0) fuzz::crash("the peer's ALPN");
        ref.get_conn = get_conn;
        ref.user_data = this;
        gnutls_session_set_ptr(tls, &ref);
        gnutls_session_set_keylog_function(tls, on_keylog);
        ngtcp2_conn_set_tls_native_handle(conn, tls);
    }

    void start_client() {
        ngtcp2_cid dcid, scid;
        dcid.datalen = scid.datalen = kCidLen;
        std::memset(dcid.data, 0xd1, kCidLen);
        std::memset(scid.data, 0xc1, kCidLen);
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        settings_and_params(settings, params);
        auto cb = callbacks();
        auto p = path();
        if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                   &params, nullptr, this) != 0)
            fuzz::crash("the peer's client connection");
        init_tls();
    }

    // The server side starts on the client's first Initial.
    void start_server(const std::uint8_t* data, std::size_t len) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) fuzz::crash("the engine's first Initial");
        ngtcp2_cid scid;
        scid.datalen = kCidLen;
        std::memset(scid.data, 0x5e, kCidLen);
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        settings_and_params(settings, params);
        params.original_dcid = hd.dcid;
        auto cb = callbacks();
        auto p = path();
        if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                   nullptr, this) != 0)
            fuzz::crash("the peer's server connection");
        init_tls();
    }

    void read(const std::uint8_t* data, std::size_t len) {
        if (server && !conn) start_server(data, len);
        auto p = path();
        ngtcp2_pkt_info pi{};
        (void)ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ns());
    }

    void write(int fd) {
        if (!conn) return;
        if (ngtcp2_conn_get_expiry(conn) <= now_ns())
            (void)ngtcp2_conn_handle_expiry(conn, now_ns());
        std::uint8_t buf[1452];
        for (int i = 0; i < 64; ++i) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            const auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, sizeof buf, now_ns());
            if (n <= 0) break;
            (void)::sendto(fd, buf, static_cast<std::size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&remote), remote_len);
        }
    }
};

// The largest packet number the engine has used in its 1-RTT packets, read from their headers
// under the header protection key of its direction.
struct SentByEngine {
    PacketKeys keys;
    std::optional<std::uint64_t> largest;

    void note(const std::uint8_t* data, std::size_t len) {
        // Long-header packets (the handshake's) come first in a datagram; a short one ends it.
        std::size_t at = 0;
        while (at < len && (data[at] & 0x80)) {
            std::size_t p = at + 5;
            if (p >= len) return;
            p += 1 + data[p];
            if (p >= len) return;
            p += 1 + data[p];
            if (p >= len) return;
            if (((data[at] >> 4) & 3) == 0) {  // an Initial's token
                const auto [token, n] = varint(data + p, len - p);
                p += n + token;
            }
            if (p >= len) return;
            const auto [length, n] = varint(data + p, len - p);
            at = p + n + length;
        }
        if (at >= len || keys.empty()) return;
        const std::size_t pn_at = at + 1 + kCidLen;
        if (pn_at + 4 + 16 > len) return;
        const auto mask = hp_mask(keys, data + pn_at + 4);
        const std::size_t pn_len = ((data[at] ^ (mask[0] & 0x1f)) & 3) + 1;
        std::uint64_t truncated = 0;
        for (std::size_t i = 0; i < pn_len; ++i)
            truncated = (truncated << 8) | (data[pn_at + i] ^ mask[1 + i]);
        // RFC 9000, A.3, around the next one expected.
        const std::uint64_t expected = largest ? *largest + 1 : 0;
        const std::uint64_t win = std::uint64_t{1} << (pn_len * 8), half = win / 2;
        std::uint64_t pn = (expected & ~(win - 1)) | truncated;
        if (pn + half <= expected)
            pn += win;
        else if (pn > expected + half && pn >= win)
            pn -= win;
        // Not an id of the peer's 8-byte ones (the fuzzer gave the engine others): unread.
        if (pn > expected + 1000) return;
        largest = std::max(largest.value_or(0), pn);
    }

    static std::pair<std::uint64_t, std::size_t> varint(const std::uint8_t* p, std::size_t room) {
        const std::size_t n = std::size_t{1} << (p[0] >> 6);
        if (n > room) return {room, room};
        std::uint64_t v = p[0] & 0x3f;
        for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
        return {v, n};
    }
};

// The harness's 1-RTT packets, under the peer's keys once the handshake is done.
struct Sender {
    Bytes secret, dcid;
    PacketKeys keys;
    bool phase = false;
    std::uint64_t pn = kFirstPn;

    void key_update() {
        secret = expand_label(secret, "quic ku", 32);
        const Bytes hp = keys.hp;
        keys = PacketKeys(secret);
        keys.hp = hp;  // header protection keys do not change
        phase = !phase;
    }

    Bytes packet(std::uint8_t flags, ConstByteSpan frames, const SentByEngine& seen) {
        if (flags & 4) key_update();
        if (flags & 8) --pn;
        const std::size_t pn_len = (flags & 3) + 1;
        Bytes plain;
        if ((flags & 16) && seen.largest) {
            plain.push_back(0x02);
            append_varint(plain, *seen.largest);
            append_varint(plain, 0);
            append_varint(plain, 0);
            append_varint(plain, *seen.largest);
        }
        plain.insert(plain.end(), frames.begin(), frames.end());
        // Room for the header protection sample.
        if (plain.size() + pn_len < 4) plain.resize(4 - pn_len, 0);
        Bytes pkt{static_cast<std::uint8_t>(0x40 | ((flags & 32) ? 0x20 : 0) | (phase ? 4 : 0) |
                                            (pn_len - 1))};
        pkt.insert(pkt.end(), dcid.begin(), dcid.end());
        const std::size_t pn_at = pkt.size();
        for (std::size_t i = pn_len; i-- > 0;)
            pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
        seal(pkt, keys, pn, plain);
        protect_header(pkt, keys, pn_at, pn_len);
        ++pn;
        return pkt;
    }
};

// The engine's side of the streams.
struct App {
    asio::any_io_executor ex;
    std::shared_ptr<proxy::quic::Connection> conn;
    struct Held {
        std::shared_ptr<proxy::quic::QuicStream> stream;
        std::vector<common::AbortOnDrop> tasks;
    };
    std::vector<Held> streams;
    std::vector<common::AbortOnDrop> tasks;

    void add(std::unique_ptr<proxy::quic::QuicStream> s) {
        if (streams.size() < 16) streams.push_back({std::move(s), {}});
    }

    static Task<void> write_all(std::shared_ptr<proxy::quic::QuicStream> s, std::size_t n) {
        Bytes buf(n, 'w');
        for (std::size_t done = 0; done < n;) {
            auto r = co_await s->write(ConstByteSpan(buf).subspan(done));
            if (!r || *r == 0) co_return;
            done += *r;
        }
        (void)co_await s->flush();
    }
    static Task<void> read_some(std::shared_ptr<proxy::quic::QuicStream> s, std::size_t n) {
        Bytes buf(4096);
        for (std::size_t done = 0; done < n;) {
            auto r = co_await s->read(ByteSpan(buf).first(std::min(buf.size(), n - done)));
            if (!r || *r == 0) co_return;
            if (*r > buf.size()) fuzz::crash("a read reports more bytes than its buffer holds");
            done += *r;
        }
    }
    static Task<void> flush(std::shared_ptr<proxy::quic::QuicStream> s) {
        (void)co_await s->flush();
    }
    static Task<void> shutdown(std::shared_ptr<proxy::quic::QuicStream> s) {
        (void)co_await s->shutdown();
    }
    static Task<void> open(App* app) {
        auto s = co_await app->conn->open_stream(std::chrono::milliseconds(20));
        if (s) app->add(std::move(*s));
    }
    static Task<void> accept(App* app) {
        for (;;) {
            auto s = co_await app->conn->accept_stream();
            if (!s) co_return;
            app->add(std::move(*s));
        }
    }

    void act(ConstByteSpan body) {
        if (body.empty()) return;
        const auto action = body[0] % 8;
        const std::size_t n =
            body.size() >= 4 ? static_cast<std::size_t>((body[2] << 8) | body[3]) + 1 : 1;
        if (action == 0) {
            tasks.emplace_back(common::spawn_abortable(ex, open(this)));
            return;
        }
        if (action == 7) {
            conn->close();
            return;
        }
        if (streams.empty() || body.size() < 2) return;
        auto& h = streams[body[1] % streams.size()];
        if (!h.stream) return;
        const auto& s = h.stream;
        switch (action) {
            case 1: h.tasks.emplace_back(common::spawn_abortable(ex, write_all(s, n))); break;
            case 2: h.tasks.emplace_back(common::spawn_abortable(ex, read_some(s, n))); break;
            case 3: {
                const Bytes buf(n, 't');
                if (auto r = s->try_write(buf, true); r && *r && **r > n)
                    fuzz::crash("a write reports more bytes than it was given");
                h.tasks.emplace_back(common::spawn_abortable(ex, flush(s)));
                break;
            }
            case 4: {
                Bytes buf(std::min<std::size_t>(n, 4096));
                if (auto r = s->try_read(buf); r && *r && **r > buf.size())
                    fuzz::crash("a read reports more bytes than its buffer holds");
                break;
            }
            case 5: h.tasks.emplace_back(common::spawn_abortable(ex, shutdown(s))); break;
            case 6:
                h.tasks.clear();
                h.stream.reset();
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const bool engine_client = in.byte() & 1;

    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    udp::socket peer_socket(io, udp::endpoint(loopback, 0));
    const int peer_fd = peer_socket.native_handle();
    udp::socket engine_socket(io, udp::endpoint(loopback, 0));
    int big = 1 << 22;
    ::setsockopt(engine_socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The engine's socket, for the harness to see what the engine has not read yet.
    const int engine_fd = ::dup(engine_socket.native_handle());
    const auto engine_at = engine_socket.local_endpoint();
    const auto peer_at = peer_socket.local_endpoint();

    Peer peer;
    peer.server = engine_client;
    std::memcpy(&peer.local, peer_at.data(), peer_at.size());
    peer.local_len = static_cast<socklen_t>(peer_at.size());
    std::memcpy(&peer.remote, engine_at.data(), engine_at.size());
    peer.remote_len = static_cast<socklen_t>(engine_at.size());

    App app{io.get_executor(), nullptr, {}, {}};
    common::AbortOnDrop served;
    std::optional<std::future<Result<std::shared_ptr<proxy::quic::Connection>>>> connecting;
    const std::string server_name = "node.test";
    if (engine_client) {
        auto tls = proxy::quic::TlsConfig::client({kAlpn}, certs().ca_path);
        if (!tls) fuzz::crash("the client's TLS configuration");
        connecting = asio::co_spawn(
            io,
            proxy::quic::Connection::connect(std::move(engine_socket), peer_at, server_name, *tls),
            asio::use_future);
    } else {
        auto tls = proxy::quic::TlsConfig::server(certs().cert_path, certs().key_path, {kAlpn});
        if (!tls) fuzz::crash("the server's TLS configuration");
        auto s = proxy::quic::Endpoint::serve(std::move(engine_socket), *tls,
                                              [&](std::shared_ptr<proxy::quic::Connection> c) {
                                                  if (!app.conn) app.conn = std::move(c);
                                              });
        if (!s) fuzz::crash("the endpoint did not start");
        served = std::move(*s);
        peer.start_client();
    }

    SentByEngine seen;
    auto drain = [&] {
        std::uint8_t buf[65536];
        for (int i = 0; i < 4096; ++i) {
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const auto n = ::recvfrom(peer_fd, buf, sizeof buf, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) break;
            if (seen.keys.empty()) {
                const auto& s = peer.server ? peer.client_secret : peer.server_secret;
                if (!s.empty()) seen.keys = PacketKeys(s);
            }
            seen.note(buf, static_cast<std::size_t>(n));
            if (!peer.retired) peer.read(buf, static_cast<std::size_t>(n));
        }
    };
    auto deliver = [&] {
        settle_socket(io, engine_fd);
        drain();
    };

    // The handshake, until both ends have it done and confirmed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0;; ++round) {
        if (connecting &&
            connecting->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            auto c = connecting->get();
            if (!c) fuzz::crash("the engine's client did not connect");
            app.conn = std::move(*c);
            connecting.reset();
        }
        // A client confirms the handshake on the server's HANDSHAKE_DONE, which the peer as the
        // server sends in its last write here.
        if (app.conn && peer.completed && (peer.server || peer.confirmed)) {
            peer.write(peer_fd);
            deliver();
            peer.retired = true;
            break;
        }
        if (round > 5000 || std::chrono::steady_clock::now() > deadline)
            fuzz::crash("the handshake did not complete");
        peer.write(peer_fd);
        deliver();
        io.restart();
        io.run_for(std::chrono::microseconds(200));
        drain();
    }

    Sender sender;
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(peer.conn);
    sender.dcid.assign(dcid->data, dcid->data + dcid->datalen);
    sender.secret = peer.server ? peer.server_secret : peer.client_secret;
    if (sender.secret.size() != 32 || gnutls_cipher_get(peer.tls) != GNUTLS_CIPHER_AES_128_GCM)
        fuzz::crash("the peer did not log its AES-128-GCM secrets");
    sender.keys = PacketKeys(sender.secret);
    if (engine_client) {
        // A session's stream, with its first bytes.
        app.tasks.emplace_back(common::spawn_abortable(io.get_executor(), App::open(&app)));
        fuzz::settle(io);
        if (!app.streams.empty())
            app.streams[0].tasks.emplace_back(common::spawn_abortable(
                io.get_executor(), App::write_all(app.streams[0].stream, 100)));
    } else {
        app.tasks.emplace_back(common::spawn_abortable(io.get_executor(), App::accept(&app)));
    }
    deliver();

    auto send = [&](ConstByteSpan d) {
        (void)::sendto(peer_fd, d.data(), d.size(), 0, engine_at.data(), engine_at.size());
    };
    for (int records = 0; records < 64 && !in.empty(); ++records) {
        const auto kind = in.byte() % 4;
        const auto body = in.take(in.u16());
        switch (kind) {
            case 0:
                if (body.empty()) break;
                send(sender.packet(body[0], body.subspan(1), seen));
                break;
            case 1: app.act(body); break;
            case 2: send(body); break;
            case 3:
                io.restart();
                io.run_for(std::chrono::milliseconds(body.empty() ? 1 : body[0] % 64));
                break;
        }
        deliver();
    }

    // The engine's side ends: its streams, its connection, the endpoint.
    for (auto& h : app.streams) h.tasks.clear();
    app.tasks.clear();
    app.streams.clear();
    if (app.conn) app.conn->close();
    fuzz::settle(io);
    app.conn.reset();
    served = common::AbortOnDrop();
    fuzz::settle(io);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    ::close(engine_fd);
    return 0;
}
