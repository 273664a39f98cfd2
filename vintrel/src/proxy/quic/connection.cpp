#include "proxy/quic/connection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "common/heap_trim.h"
#include "common/log.h"
#include "proxy/quic/datagram_io.h"
#include "session.h"

namespace vintrel::proxy::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "vintrel::proxy::quic";
// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr std::size_t kMaxPacket = 1500;
constexpr std::size_t kStreamSendBuffer = 1024 * 1024;
// A writer that found the send buffer full wakes only once this much of it is free again, so it
// hands over a run of chunks per wake rather than one per acknowledgement.
constexpr std::size_t kStreamSendResume = kStreamSendBuffer / 4;
// Both stream buffers are runs of blocks of this capacity: bytes are appended without moving what
// is already there (ngtcp2 points into the send side until acknowledged), a relay's small writes
// share one allocation, and each block is freed as soon as it has been read, or acknowledged.
constexpr std::size_t kStreamBlock = 16 * 1024;
// Datagrams taken from a socket per turn of its receive loop: what has queued up is read at once,
// without a trip through the event loop per datagram, and a flood does not hold the thread.
constexpr std::size_t kReceiveBudget = 512;
// Received packets after which the acknowledgement that is due leaves at once, from the receive
// loop, rather than once the whole batch is through.
constexpr std::size_t kAckEvery = 32;
constexpr std::size_t kScidLen = 18;
// Every packet for a connection of ours carries its first byte and one of our connection ids
// (a client's first Initial has at least 1200 bytes): anything shorter holds no packet of ours,
// and must not reach ngtcp2, whose decoders assert on an empty datagram.
constexpr std::size_t kMinPacket = 1 + kScidLen;
// How long a client may take to come back with the token of our Retry.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// A wake-up with one stored permit: a notify before the wait is not lost. Closing it wakes every
// waiter for good (the connection has ended).
using Signal = common::BoundedQueue<char>;
void notify(Signal& s) {
    (void)s.try_send(0);
}

// One thread's outgoing batch: filled under a connection's lock and sent right after, with no
// suspension in between.
SendBatch& send_batch() {
    thread_local std::unique_ptr<SendBatch> batch = std::make_unique<SendBatch>();
    batch->clear();
    return *batch;
}

ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

Result<std::string> read_whole(const std::string& path, std::string_view what) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return fail_other(fmt::format("read {} {} failed: {}", what, path, std::strerror(errno)));
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool is_der(const std::string& path) {
    return path.size() > 4 && path.ends_with(".der");
}

IoError gnutls_error(std::string_view what, int rv) {
    return IoError::other(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

std::string close_error_text(const ngtcp2_connection_close_error& e) {
    std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && e.error_code >= 0x100 &&
        e.error_code < 0x200) {
        const char* alert =
            gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(e.error_code - 0x100));
        return fmt::format("closed by peer: TLS alert {}",
                           alert ? alert : std::to_string(e.error_code - 0x100));
    }
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) return "timed out";
    const bool app = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    return fmt::format("closed by peer: {} error 0x{:x}{}", app ? "application" : "transport",
                       e.error_code, reason.empty() ? "" : " (" + reason + ")");
}

}  // namespace

// ---- TLS configuration ----------------------------------------------------------------------

TlsConfig::~TlsConfig() {
    if (cred_)
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::client(
    const std::vector<std::string>& alpn, const std::optional<std::string>& ca_path) {
    std::shared_ptr<TlsConfig> c(new TlsConfig);
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
        return fail(gnutls_error("credentials", rv));
    c->cred_ = cred;
    c->alpn_ = alpn;
    if (ca_path) {
        auto text = read_whole(*ca_path, "certificate");
        if (!text) return fail(std::move(text.error()));
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(text->data()),
                         static_cast<unsigned>(text->size())};
        int rv = gnutls_certificate_set_x509_trust_mem(
            cred, &d, is_der(*ca_path) ? GNUTLS_X509_FMT_DER : GNUTLS_X509_FMT_PEM);
        if (rv < 0) return fail(gnutls_error("invalid root certificate in " + *ca_path, rv));
        if (rv == 0) return fail_other("no certificates found in " + *ca_path);
    } else if (int rv = gnutls_certificate_set_x509_system_trust(cred); rv < 0) {
        return fail(gnutls_error("system trust store", rv));
    }
    return std::shared_ptr<const TlsConfig>(std::move(c));
}

namespace {

// The server's key from a PEM file: its first PKCS #8 key, else its first PKCS #1 RSA key, else
// its first SEC 1 EC key, wherever each stands in the file. As DER.
Result<Bytes> pem_private_key(const std::string& text) {
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                      static_cast<unsigned>(text.size())};
    for (const char* label : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
        gnutls_datum_t der{};
        const int rv = gnutls_pem_base64_decode2(label, &in, &der);
        if (rv == GNUTLS_E_BASE64_UNEXPECTED_HEADER_ERROR) continue;  // no block of this kind
        if (rv < 0) return fail(gnutls_error("key", rv));
        Bytes out(der.data, der.data + der.size);
        gnutls_free(der.data);
        return out;
    }
    return fail_other("no private keys found");
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::server(const std::string& cert_path,
                                                           const std::string& key_path,
                                                           const std::vector<std::string>& alpn) {
    auto cert = read_whole(cert_path, "certificate");
    if (!cert) return fail(std::move(cert.error()));
    auto key = read_whole(key_path, "key");
    if (!key) return fail(std::move(key.error()));
    Bytes key_der;
    if (is_der(key_path)) {
        key_der.assign(key->begin(), key->end());
    } else {
        auto picked = pem_private_key(*key);
        if (!picked) return fail(std::move(picked.error()));
        key_der = std::move(*picked);
    }
    std::shared_ptr<TlsConfig> c(new TlsConfig);
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
        return fail(gnutls_error("credentials", rv));
    c->cred_ = cred;
    c->alpn_ = alpn;
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(cert->data()),
                      static_cast<unsigned>(cert->size())};
    gnutls_datum_t kd{key_der.data(), static_cast<unsigned>(key_der.size())};
    gnutls_x509_crt_t* chain = nullptr;
    unsigned chain_len = 0;
    gnutls_x509_privkey_t pk = nullptr;
    gnutls_x509_privkey_init(&pk);
    // The DER form of a file is one certificate; the PEM form is every block, in file order.
    int rv = gnutls_x509_crt_list_import2(
        &chain, &chain_len, &cd, is_der(cert_path) ? GNUTLS_X509_FMT_DER : GNUTLS_X509_FMT_PEM, 0);
    // PKCS #8, PKCS #1 and SEC 1 alike; GnuTLS checks that the key fits the chain.
    if (rv >= 0) rv = gnutls_x509_privkey_import2(pk, &kd, GNUTLS_X509_FMT_DER, nullptr, 0);
    if (rv >= 0) rv = gnutls_certificate_set_x509_key(cred, chain, chain_len, pk);
    for (unsigned i = 0; i < chain_len; ++i) gnutls_x509_crt_deinit(chain[i]);
    gnutls_free(chain);
    gnutls_x509_privkey_deinit(pk);
    if (rv < 0) return fail(gnutls_error("certificate and key", rv));
    c->reset_secret_.resize(32);
    const char label[] = "vintrel quic stateless reset";
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key->data(), key->size(), label, sizeof label - 1,
                     c->reset_secret_.data());
    return std::shared_ptr<const TlsConfig>(std::move(c));
}

// ---- Streams --------------------------------------------------------------------------------

struct StreamState {
    std::int64_t id = -1;
    // Receive side: bytes ngtcp2 handed us that the reader has not taken yet, from offset
    // `recv_pos` of the first block on.
    std::deque<Bytes> recv_blocks;
    std::size_t recv_pos = 0;
    std::size_t recv_held = 0;
    bool recv_fin = false;
    std::optional<std::string> recv_error;
    // Send side: ngtcp2 keeps pointers into these chunks until the peer acknowledges them; only
    // the last one grows, and never beyond the capacity it was given.
    std::deque<Bytes> chunks;
    std::uint64_t base_off = 0;  // offset of chunks.front()[0]
    // The first chunk not wholly sent (once brought up to date), and its offset.
    std::size_t cursor = 0;
    std::uint64_t cursor_off = 0;
    std::uint64_t acked_off = 0;
    std::uint64_t sent_off = 0;
    std::uint64_t end_off = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool blocked = false;  // stream flow control: wait for MAX_STREAM_DATA
    bool queued = false;   // in the write loop's ready list
    std::optional<std::string> send_error;
    bool closed = false;
    bool released = false;
    Signal readable{1};
    Signal writable{1};

    bool has_pending() const {
        return !send_error && (sent_off < end_off || (fin_requested && !fin_sent));
    }
};

// ---- Connection internals -------------------------------------------------------------------

// One place in an endpoint's count of connections in their handshake; given back once, when the
// handshake completes or the connection ends, whichever comes first.
class HandshakeSlot {
public:
    HandshakeSlot() = default;
    explicit HandshakeSlot(std::shared_ptr<std::atomic<std::size_t>> count)
        : count_(std::move(count)) {
        count_->fetch_add(1, std::memory_order_relaxed);
    }
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(HandshakeSlot&& o) noexcept {
        release();
        count_ = std::move(o.count_);
        return *this;
    }
    ~HandshakeSlot() { release(); }
    void release() {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
        count_.reset();
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

struct Connection::Impl {
    Connection* owner = nullptr;
    mutable std::mutex mu;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::shared_ptr<const TlsConfig> tls_config;
    bool is_server = false;

    // Sending: the client owns its socket; server connections share the endpoint's.
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<DatagramSocket> io;
    sockaddr_storage local_sa{}, remote_sa{};
    socklen_t local_len = 0, remote_len = 0;

    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::int64_t> ready;
    common::BoundedQueue<std::int64_t> accepted{1 << 16};
    // The write loop sleeps on its expiry timer; a wake-up cancels that wait, posted to the loop's
    // strand (the timer is not thread-safe) and once per wait. `wake_mu` guards these fields.
    std::mutex wake_mu;
    bool wake_rung = false;
    bool drive_waiting = false;
    asio::any_io_executor drive_ex;
    std::optional<asio::steady_timer> drive_timer;  // used on the write loop's strand only
    asio::any_io_executor receive_ex;               // the client's receive loop, while it runs
    Signal credit{1};
    Signal handshake{1};
    bool handshake_complete = false;
    bool dead = false;
    std::string error;
    std::vector<std::shared_ptr<StreamState>> dying;
    std::atomic<bool> signals_pending{false};

    // Server: connection-id bookkeeping in the endpoint's table.
    std::function<void(const ngtcp2_cid&, bool add)> on_cid;
    std::function<void()> on_dead;
    HandshakeSlot handshake_slot;

    ~Impl() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
    }

    static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }

    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
                           {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa), remote_len},
                           nullptr};
    }

    // Ends the connection: every waiter wakes and finds `error`.
    // Ends the connection: every waiter wakes (once the lock is let go) and finds `error`.
    void die_locked(std::string why) {
        if (dead) return;
        dead = true;
        handshake_slot.release();
        error = std::move(why);
        for (auto& [id, s] : streams) dying.push_back(s);
        signals_pending.store(true, std::memory_order_release);
    }

    // Wakes the waiters of a connection that has died. Never under `mu`: a waiter may be dropped
    // on the spot (an engine that shuts down destroys its pending handlers), and with it a stream
    // whose release takes `mu`.
    void close_signals() {
        if (!signals_pending.load(std::memory_order_acquire)) return;
        std::vector<std::shared_ptr<StreamState>> ss;
        {
            std::lock_guard lk(mu);
            if (!signals_pending.exchange(false)) return;
            ss.swap(dying);
        }
        for (auto& s : ss) {
            s->readable.close();
            s->writable.close();
        }
        accepted.close();
        credit.close();
        handshake.close();
        wake_drive();
        {
            // The client's receive loop waits for its socket only: its wait ends here.
            std::lock_guard lk(wake_mu);
            if (receive_ex)
                asio::post(receive_ex, [sock = socket] {
                    boost::system::error_code ec;
                    sock->cancel(ec);
                });
        }
        if (on_dead) on_dead();
    }

    // Wakes the write loop: it builds what there is to send now. Any thread, `mu` held or not.
    void wake_drive() {
        std::lock_guard lk(wake_mu);
        if (wake_rung) return;
        wake_rung = true;
        if (!drive_waiting) return;
        drive_waiting = false;
        asio::post(drive_ex, [weak = owner->weak_from_this()] {
            if (auto c = weak.lock()) c->impl_->drive_timer->cancel();
        });
    }

    // Holds `mu`; letting go of it wakes the waiters of a connection that died meanwhile.
    class Lock {
    public:
        explicit Lock(Impl& im) : im_(im), lk_(im.mu) {}
        ~Lock() {
            lk_.unlock();
            im_.close_signals();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Impl& im_;
        std::unique_lock<std::mutex> lk_;
    };

    void close_with_locked(const ngtcp2_connection_close_error& ccerr, std::string why) {
        if (dead) return;
        if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
            std::uint8_t buf[kMaxPacket];
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf,
                                                        &ccerr, now_ns());
            // Sent at once rather than by the write loop: an engine that is stopping may not run
            // that loop again, and the peer should learn of the end now, not at its idle time-out.
            if (n > 0)
                ::sendto(socket->native_handle(), buf, static_cast<std::size_t>(n), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&remote_sa), remote_len);
        }
        die_locked(std::move(why));
    }

    void fail_locked(int liberr, std::string why) {
        ngtcp2_connection_close_error ccerr;
        if (liberr == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        close_with_locked(ccerr, std::move(why));
    }

    std::string tls_failure_text(int rv) {
        if (!is_server && tls) {
            unsigned status = gnutls_session_get_verify_cert_status(tls);
            if (status != 0) {
                gnutls_datum_t out{};
                std::string text = "certificate verification failed";
                if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out,
                                                                 0) >= 0) {
                    text += ": ";
                    text.append(reinterpret_cast<const char*>(out.data), out.size);
                    gnutls_free(out.data);
                }
                return text;
            }
        }
        if (int tls_err = ngtcp2_conn_get_tls_error(conn); tls_err != 0)
            return fmt::format("TLS handshake failed: {}", gnutls_strerror(tls_err));
        return fmt::format("TLS handshake failed: {}", ngtcp2_strerror(rv));
    }

    void on_read_error_locked(int rv) {
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn, &ccerr);
            die_locked(close_error_text(ccerr));
        } else if (rv == NGTCP2_ERR_DROP_CONN) {
            die_locked("connection dropped");
        } else if (rv == NGTCP2_ERR_CRYPTO) {
            fail_locked(rv, tls_failure_text(rv));
        } else {
            fail_locked(rv, ngtcp2_strerror(rv));
        }
    }

    void receive_locked(const std::uint8_t* data, std::size_t len) {
        if (dead || len < kMinPacket) return;
        auto p = path();
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ns());
        if (rv != 0)
            on_read_error_locked(rv);
        else if (versionless_locked())
            die_locked("no QUIC transport parameters from the client");
    }

    void queue_locked(StreamState& s) {
        if (!s.queued && !s.blocked && s.has_pending()) {
            s.queued = true;
            ready.push_back(s.id);
        }
    }

    // Builds the packets ngtcp2 will send now: stream data round-robin over the ready streams,
    // then acknowledgements and control frames. Bounded by the send quantum, so pacing holds.
    void write_locked(SendBatch& out) {
        if (dead || versionless_locked()) return;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_tstamp ts = now_ns();
        const std::size_t max_pkts = std::clamp<std::size_t>(
            ngtcp2_conn_get_send_quantum(conn) / 1200, 1, SendBatch::kMaxPackets);
        while (out.packets() < max_pkts) {
            StreamState* s = nullptr;
            while (!ready.empty() && !s) {
                auto it = streams.find(ready.front());
                if (it == streams.end() || !it->second->has_pending() || it->second->blocked) {
                    if (it != streams.end()) it->second->queued = false;
                    ready.pop_front();
                    continue;
                }
                s = it->second.get();
            }
            ngtcp2_vec vecs[16];
            std::size_t nvec = 0;
            std::uint32_t flags = 0;
            if (s) {
                flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                // From where the last packet left off: walking every chunk in flight for each
                // packet costs more than building it.
                if (s->cursor_off < s->base_off || s->cursor > s->chunks.size()) {
                    s->cursor = 0;
                    s->cursor_off = s->base_off;
                }
                // Never past the last chunk, which may still grow.
                while (s->cursor + 1 < s->chunks.size() &&
                       s->cursor_off + s->chunks[s->cursor].size() <= s->sent_off) {
                    s->cursor_off += s->chunks[s->cursor].size();
                    ++s->cursor;
                }
                std::uint64_t off = s->cursor_off;
                for (std::size_t i = s->cursor; i < s->chunks.size() && nvec < std::size(vecs);
                     ++i) {
                    auto& c = s->chunks[i];
                    const std::size_t skip =
                        static_cast<std::size_t>(std::max(off, s->sent_off) - off);
                    off += c.size();
                    if (skip == c.size()) continue;
                    vecs[nvec++] = ngtcp2_vec{c.data() + skip, c.size() - skip};
                }
                const bool covers_end =
                    nvec == 0 || vecs[nvec - 1].base + vecs[nvec - 1].len ==
                                     s->chunks.back().data() + s->chunks.back().size();
                if (s->fin_requested && covers_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize ndatalen = -1;
            auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out.tail(), SendBatch::room(),
                                               &ndatalen, flags, s ? s->id : -1,
                                               nvec ? vecs : nullptr, nvec, ts);
            if (s && ndatalen >= 0) {
                s->sent_off += static_cast<std::uint64_t>(ndatalen);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_off == s->end_off)
                    s->fin_sent = true;
                // Round-robin: the stream goes to the back while it has more.
                ready.pop_front();
                s->queued = false;
                queue_locked(*s);
            }
            if (n < 0) {
                if (n == NGTCP2_ERR_WRITE_MORE) continue;
                if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                          n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                    s->blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED;
                    if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED)
                        s->send_error = "stream closed for writing";
                    if (!ready.empty() && ready.front() == s->id) ready.pop_front();
                    s->queued = false;
                    notify(s->writable);
                    continue;
                }
                fail_locked(static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
                break;
            }
            if (n == 0) break;
            out.commit(static_cast<std::size_t>(n));
        }
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
    }

    // The acknowledgements (and control frames) that are due, built and sent now. The peer's
    // window of packets in flight is its estimate of bandwidth times the least round trip it has
    // seen: acknowledging only once a whole receive batch is decrypted would make the round trip
    // under load many times that, and hold the peer to a fraction of what both ends can carry.
    void send_acks() {
        SendBatch& out = send_batch();
        {
            Lock lk(*this);
            if (dead || versionless_locked()) return;
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            const ngtcp2_tstamp ts = now_ns();
            while (!out.full()) {
                auto n =
                    ngtcp2_conn_write_pkt(conn, &ps.path, &pi, out.tail(), SendBatch::room(), ts);
                if (n < 0) {
                    fail_locked(static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
                    break;
                }
                if (n == 0) break;
                out.commit(static_cast<std::size_t>(n));
            }
        }
        io->send(out, reinterpret_cast<const sockaddr*>(&remote_sa), remote_len);
    }

    // The write loop and the expiry timer of one connection.
    Task<void> drive(std::shared_ptr<Connection> self) {
        auto ex = co_await asio::this_coro::executor;
        {
            std::lock_guard lk(wake_mu);
            drive_ex = ex;
            drive_timer.emplace(ex);
        }
        for (;;) {
            {
                std::lock_guard lk(wake_mu);
                wake_rung = false;
            }
            bool ended = false;
            ngtcp2_tstamp expiry = UINT64_MAX;
            SendBatch& batch = send_batch();
            {
                Lock lk(*this);
                write_locked(batch);
                if (dead) {
                    ended = true;
                } else {
                    expiry = ngtcp2_conn_get_expiry(conn);
                }
            }
            io->send(batch, reinterpret_cast<const sockaddr*>(&remote_sa), remote_len);
            if (ended) break;
            const auto now = now_ns();
            const auto wait = expiry <= now ? std::chrono::nanoseconds(0)
                                            : std::chrono::nanoseconds(std::min<std::uint64_t>(
                                                  expiry - now, 3600ull * 1000000000ull));
            if (wait.count() > 0) {
                {
                    std::lock_guard lk(wake_mu);
                    if (wake_rung) continue;
                    drive_waiting = true;
                }
                // A wake-up posted from now on runs once this wait has begun, and cancels it.
                drive_timer->expires_after(wait);
                auto [ec] = co_await drive_timer->async_wait(asio::as_tuple(asio::use_awaitable));
                {
                    std::lock_guard lk(wake_mu);
                    drive_waiting = false;
                }
                if (ec) {
                    auto cs = co_await asio::this_coro::cancellation_state;
                    if (cs.cancelled() != asio::cancellation_type::none) break;
                    continue;  // woken
                }
            }
            Lock lk(*this);
            if (dead) continue;
            if (ngtcp2_conn_get_expiry(conn) > now_ns()) continue;
            int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
            if (rv == NGTCP2_ERR_IDLE_CLOSE)
                die_locked("idle timeout");
            else if (rv != 0)
                fail_locked(rv, ngtcp2_strerror(rv));
        }
        (void)self;
    }

    // Client: its own socket's packets, a batch per system call. It waits for the socket only
    // once it has found it empty (readiness is reported per arrival); the connection's end
    // cancels that wait.
    Task<void> receive_loop(std::shared_ptr<Connection> self) {
        auto ex = co_await asio::this_coro::executor;
        {
            std::lock_guard lk(wake_mu);
            receive_ex = ex;
        }
        for (;;) {
            {
                Lock lk(*this);
                if (dead) break;
            }
            auto [ec] = co_await socket->async_wait(udp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) {
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) break;
                continue;  // the connection has ended, or is about to be seen to
            }
            for (;;) {
                bool drained = false;
                // The system calls run without the lock, which the streams' readers and writers
                // take on other threads.
                for (std::size_t taken = 0; taken < kReceiveBudget && !drained;) {
                    auto got = io->receive();
                    if (got.empty()) {
                        drained = true;
                        break;
                    }
                    for (std::size_t i = 0; i < got.size() && !drained;) {
                        const std::size_t end = std::min(got.size(), i + kAckEvery);
                        {
                            Lock lk(*this);
                            for (; i < end; ++i) receive_locked(got[i].data, got[i].size);
                            if (dead) drained = true;
                        }
                        send_acks();
                    }
                    taken += got.size();
                }
                wake_drive();
                if (drained) break;
                co_await asio::post(ex, asio::use_awaitable);
            }
        }
        {
            std::lock_guard lk(wake_mu);
            receive_ex = {};
        }
        (void)self;
    }

    // ---- ngtcp2 callbacks (run with `mu` held) ----

    // Appends to the last block while it has room, then to new ones; the bytes already there stay
    // where they are.
    static void append_blocks(std::deque<Bytes>& blocks, const std::uint8_t* data,
                              std::size_t len) {
        while (len > 0) {
            if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
                blocks.emplace_back().reserve(std::max(kStreamBlock, len));
            }
            auto& b = blocks.back();
            const std::size_t n = std::min(len, b.capacity() - b.size());
            b.insert(b.end(), data, data + n);
            data += n;
            len -= n;
        }
    }

    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t len,
                                   void* user, void*) {
        auto& c = of(user);
        auto it = c.streams.find(id);
        if (it == c.streams.end()) {
            // A stream we no longer read: give the credit straight back.
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
            ngtcp2_conn_extend_max_offset(c.conn, len);
            return 0;
        }
        auto& s = *it->second;
        if (s.released) {
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
            ngtcp2_conn_extend_max_offset(c.conn, len);
        } else {
            append_blocks(s.recv_blocks, data, len);
            s.recv_held += len;
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.recv_fin = true;
        notify(s.readable);
        return 0;
    }

    static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                        void* user, void*) {
        auto& c = of(user);
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return 0;
        auto& s = *it->second;
        s.acked_off = std::max(s.acked_off, offset + len);
        while (!s.chunks.empty() && s.base_off + s.chunks.front().size() <= s.acked_off) {
            s.base_off += s.chunks.front().size();
            s.chunks.pop_front();
            if (s.cursor > 0) --s.cursor;
        }
        if (kStreamSendBuffer - (s.end_off - s.acked_off) >= kStreamSendResume) notify(s.writable);
        return 0;
    }

    static int on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
        auto& c = of(user);
        if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return 0;
        auto s = std::make_shared<StreamState>();
        s->id = id;
        c.streams.emplace(id, s);
        (void)c.accepted.try_send(id);
        return 0;
    }

    static int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                               void* user, void*) {
        auto& c = of(user);
        // ngtcp2 leaves the peer's stream credit to us: every stream of the peer's that closes
        // makes room for one more, or a connection would carry only its first streams.
        if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id))
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return 0;
        auto& s = *it->second;
        s.closed = true;
        if (!s.recv_fin && !s.recv_error) s.recv_error = "stream closed";
        if (!s.fin_sent && !s.send_error) s.send_error = "stream closed";
        notify(s.readable);
        notify(s.writable);
        c.streams.erase(it);
        return 0;
    }

    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                               void* user, void*) {
        auto& c = of(user);
        if (auto it = c.streams.find(id); it != c.streams.end()) {
            it->second->recv_error = fmt::format("stream reset by peer (code {})", code);
            notify(it->second->readable);
        }
        return 0;
    }

    static int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user,
                               void*) {
        auto& c = of(user);
        if (auto it = c.streams.find(id); it != c.streams.end()) {
            it->second->send_error = fmt::format("stream stopped by peer (code {})", code);
            notify(it->second->writable);
        }
        return 0;
    }

    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                         void*) {
        auto& c = of(user);
        if (auto it = c.streams.find(id); it != c.streams.end()) {
            it->second->blocked = false;
            c.queue_locked(*it->second);
        }
        return 0;
    }

    static int on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
        notify(of(user).credit);
        return 0;
    }

    static int on_handshake_completed(ngtcp2_conn*, void* user) {
        auto& c = of(user);
        c.handshake_complete = true;
        c.handshake_slot.release();
        c.handshake.close();
        return 0;
    }

    static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        random_bytes(dest, len);
    }

    static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void* user) {
        auto& c = of(user);
        random_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        c.reset_token(*cid, token);
        if (c.on_cid) c.on_cid(*cid, true);
        return 0;
    }

    static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
        auto& c = of(user);
        if (c.on_cid) c.on_cid(*cid, false);
        return 0;
    }

    void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
        const auto& secret = tls_config->reset_secret();
        if (secret.empty()) {
            random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return;
        }
        ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid);
    }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Impl*>(ref->user_data)->conn;
    }

    // A ClientHello without QUIC transport parameters is refused here, with the missing_extension
    // alert: ngtcp2 0.12 would go on with the handshake without a negotiated version, and its
    // first write for such a connection ends the process on an assertion.
    static int on_client_hello(gnutls_session_t session, unsigned, unsigned, unsigned,
                               const gnutls_datum_t*) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        ngtcp2_conn* conn = ref->get_conn(ref);
        if (!ngtcp2_conn_get_remote_transport_params(conn) ||
            ngtcp2_conn_get_negotiated_version(conn) == 0)
            return GNUTLS_E_MISSING_EXTENSION;
        return 0;
    }

    // A server connection that ngtcp2 has no version for once the client's first flight is in:
    // nothing may be written for it (ngtcp2 0.12 asserts on such a write).
    bool versionless_locked() const {
        return is_server && tls && ngtcp2_conn_get_negotiated_version(conn) == 0 &&
               gnutls_handshake_get_last_in(tls) == GNUTLS_HANDSHAKE_CLIENT_HELLO;
    }

    ngtcp2_callbacks callbacks() const {
        ngtcp2_callbacks cb{};
        if (is_server) {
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
        cb.recv_stream_data = on_recv_stream_data;
        cb.acked_stream_data_offset = on_acked;
        cb.stream_open = on_stream_open;
        cb.stream_close = on_stream_close;
        cb.stream_reset = on_stream_reset;
        cb.stream_stop_sending = on_stop_sending;
        cb.extend_max_stream_data = on_extend_max_stream_data;
        cb.extend_max_local_streams_bidi = on_extend_max_local_bidi;
        cb.handshake_completed = on_handshake_completed;
        cb.rand = on_rand;
        cb.get_new_connection_id = on_new_cid;
        cb.remove_connection_id = on_remove_cid;
        return cb;
    }

    void settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        settings.cc_algo = NGTCP2_CC_ALGO_BBR;
        settings.max_window = QUIC_CONNECTION_WINDOW;
        settings.max_stream_window = QUIC_STREAM_WINDOW;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi =
            is_server ? QUIC_SERVER_MAX_BIDI_STREAMS : QUIC_CLIENT_MAX_BIDI_STREAMS;
        params.initial_max_streams_uni = 0;
        params.initial_max_stream_data_bidi_local = QUIC_STREAM_WINDOW;
        params.initial_max_stream_data_bidi_remote = QUIC_STREAM_WINDOW;
        params.initial_max_data = QUIC_CONNECTION_WINDOW;
        const auto idle = is_server ? QUIC_SERVER_MAX_IDLE_TIMEOUT : QUIC_CLIENT_MAX_IDLE_TIMEOUT;
        params.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS;
    }

    Result<void> init_tls(const std::string& server_name) {
        unsigned flags = (is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
        if (int rv = gnutls_init(&tls, flags); rv < 0) return fail(gnutls_error("TLS session", rv));
        int rv = is_server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                           : ngtcp2_crypto_gnutls_configure_client_session(tls);
        if (rv != 0) return fail_other("TLS session: QUIC configuration failed");
        if (int r = gnutls_priority_set_direct(tls, kPriority, nullptr); r < 0)
            return fail(gnutls_error("TLS priority", r));
        if (int r = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, tls_config->credentials());
            r < 0)
            return fail(gnutls_error("TLS credentials", r));
        const auto& alpn = tls_config->alpn();
        if (!alpn.empty()) {
            std::vector<gnutls_datum_t> names;
            for (const auto& a : alpn)
                names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                 static_cast<unsigned>(a.size())});
            unsigned aflags = is_server ? GNUTLS_ALPN_MANDATORY : 0;
            if (int r = gnutls_alpn_set_protocols(tls, names.data(),
                                                  static_cast<unsigned>(names.size()), aflags);
                r < 0)
                return fail(gnutls_error("TLS ALPN", r));
        }
        if (!is_server) {
            boost::system::error_code ec;
            (void)asio::ip::make_address(server_name, ec);
            if (ec)
                gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name.data(),
                                       server_name.size());
            gnutls_session_set_verify_cert(tls, server_name.c_str(), 0);
        }
        ref.get_conn = get_conn;
        ref.user_data = this;
        gnutls_session_set_ptr(tls, &ref);
        if (is_server)
            gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                               on_client_hello);
        ngtcp2_conn_set_tls_native_handle(conn, tls);
        return {};
    }

    void set_addresses(const udp::endpoint& local, const udp::endpoint& remote) {
        std::memcpy(&local_sa, local.data(), local.size());
        local_len = static_cast<socklen_t>(local.size());
        std::memcpy(&remote_sa, remote.data(), remote.size());
        remote_len = static_cast<socklen_t>(remote.size());
    }
};

// ---- Connection -----------------------------------------------------------------------------

Connection::Connection() : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
}

Connection::~Connection() = default;

bool Connection::is_closed() const {
    Impl::Lock lk(*impl_);
    return impl_->dead;
}

std::chrono::milliseconds Connection::rtt() const {
    Impl::Lock lk(*impl_);
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(impl_->conn, &cs);
    return std::chrono::milliseconds(cs.smoothed_rtt / NGTCP2_MILLISECONDS);
}

void Connection::close() {
    {
        Impl::Lock lk(*impl_);
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        impl_->close_with_locked(ccerr, "closed");
    }
}

Task<Result<void>> Connection::handshake_done() {
    (void)co_await impl_->handshake.recv();
    Impl::Lock lk(*impl_);
    if (impl_->handshake_complete && !impl_->dead) co_return Result<void>{};
    if (impl_->handshake_complete) co_return fail_other(impl_->error);
    co_return fail_other(impl_->dead ? impl_->error : "handshake did not complete");
}

Task<Result<std::shared_ptr<Connection>>> Connection::connect(
    udp::socket socket, const udp::endpoint& remote, const std::string& server_name,
    std::shared_ptr<const TlsConfig> tls) {
    std::shared_ptr<Connection> c(new Connection);
    c->remote_ = remote;
    auto& im = *c->impl_;
    im.tls_config = std::move(tls);
    boost::system::error_code ec;
    socket.connect(remote, ec);
    if (ec) co_return fail(IoError::from_code(ec));
    auto local = socket.local_endpoint(ec);
    if (ec) co_return fail(IoError::from_code(ec));
    im.set_addresses(local, remote);
    // Non-blocking, so that the receive loop can take what has queued up without waiting.
    socket.non_blocking(true, ec);
    if (ec) co_return fail(IoError::from_code(ec));
    im.socket = std::make_shared<udp::socket>(std::move(socket));
    im.io = std::make_shared<DatagramSocket>(im.socket->native_handle());

    ngtcp2_cid dcid, scid;
    dcid.datalen = kScidLen;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    im.settings_and_params(settings, params);
    auto cb = im.callbacks();
    auto path = im.path();
    int rv = ngtcp2_conn_client_new(&im.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                    &settings, &params, nullptr, &im);
    if (rv != 0) co_return fail_other(ngtcp2_strerror(rv));
    if (auto r = im.init_tls(server_name); !r) co_return fail(std::move(r.error()));

    auto ex = co_await asio::this_coro::executor;
    (void)common::spawn_abortable(ex, im.drive(c));
    (void)common::spawn_abortable(ex, im.receive_loop(c));
    // Cancelled (the set-up deadline) or failed: the half-open connection must not linger.
    struct CloseUnlessKept {
        std::shared_ptr<Connection>* conn;
        ~CloseUnlessKept() {
            if (*conn) (*conn)->close();
        }
    };
    std::shared_ptr<Connection> pending = c;
    CloseUnlessKept guard{&pending};
    if (auto r = co_await c->handshake_done(); !r) co_return fail(std::move(r.error()));
    if (!im.tls_config->alpn().empty()) {
        gnutls_datum_t chosen{};
        Impl::Lock lk(im);
        if (gnutls_alpn_get_selected_protocol(im.tls, &chosen) < 0)
            co_return fail_other("no application protocol negotiated");
    }
    pending.reset();
    co_return c;
}

Task<Result<std::unique_ptr<QuicStream>>> Connection::open_stream(
    std::chrono::steady_clock::duration credit_wait) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + credit_wait;
    for (;;) {
        {
            Impl::Lock lk(*impl_);
            if (impl_->dead) co_return fail_other(impl_->error);
            std::int64_t id = -1;
            int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
            if (rv == 0) {
                auto s = std::make_shared<StreamState>();
                s->id = id;
                impl_->streams.emplace(id, s);
                co_return std::make_unique<QuicStream>(shared_from_this(), std::move(s));
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail_other(ngtcp2_strerror(rv));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            co_return fail_other("no stream credit on this connection");
        asio::steady_timer timer(ex, deadline);
        (void)co_await (impl_->credit.recv() ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

Task<Result<std::unique_ptr<QuicStream>>> Connection::accept_stream() {
    auto id = co_await impl_->accepted.recv();
    Impl::Lock lk(*impl_);
    if (!id) co_return fail_other(impl_->error);
    auto it = impl_->streams.find(*id);
    std::shared_ptr<StreamState> s;
    if (it != impl_->streams.end()) {
        s = it->second;
    } else {
        // Opened and already finished before we took it: it still reads what it got.
        s = std::make_shared<StreamState>();
        s->id = *id;
        s->closed = true;
        s->recv_error = "stream closed";
    }
    co_return std::make_unique<QuicStream>(shared_from_this(), std::move(s));
}

std::optional<Result<std::size_t>> Connection::stream_read(StreamState& s, ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>{0};
    Impl::Lock lk(*impl_);
    if (s.recv_held > 0) {
        const std::size_t n = std::min(s.recv_held, buf.size());
        for (std::size_t done = 0; done < n;) {
            auto& b = s.recv_blocks.front();
            const std::size_t take = std::min(n - done, b.size() - s.recv_pos);
            std::memcpy(buf.data() + done, b.data() + s.recv_pos, take);
            done += take;
            s.recv_pos += take;
            // Each block goes once read, so a stream run dry holds no buffer.
            if (s.recv_pos == b.size()) {
                s.recv_blocks.pop_front();
                s.recv_pos = 0;
            }
        }
        s.recv_held -= n;
        if (!impl_->dead) {
            // Credit back to the peer as the reader takes the bytes: the windows bound our buffers.
            ngtcp2_conn_extend_max_stream_offset(impl_->conn, s.id, n);
            ngtcp2_conn_extend_max_offset(impl_->conn, n);
            impl_->wake_drive();
        }
        return Result<std::size_t>{n};
    }
    if (s.recv_fin) return Result<std::size_t>{0};
    if (s.recv_error) return fail_other(*s.recv_error);
    if (impl_->dead) return fail_other(impl_->error);
    return std::nullopt;
}

std::optional<Result<std::size_t>> Connection::stream_write(StreamState& s, ConstByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>{0};
    Impl::Lock lk(*impl_);
    if (impl_->dead) return fail_other(impl_->error);
    if (s.send_error) return fail(ErrorKind::BrokenPipe, *s.send_error);
    if (s.fin_requested) return fail(ErrorKind::BrokenPipe, "stream already shut down");
    const std::uint64_t held = s.end_off - s.acked_off;
    if (held >= kStreamSendBuffer) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(buf.size(), kStreamSendBuffer - held);
    Impl::append_blocks(s.chunks, buf.data(), n);
    s.end_off += n;
    impl_->queue_locked(s);
    impl_->wake_drive();
    return Result<std::size_t>{n};
}

void Connection::stream_shutdown(StreamState& s) {
    Impl::Lock lk(*impl_);
    if (impl_->dead || s.fin_requested) return;
    s.fin_requested = true;
    impl_->queue_locked(s);
    impl_->wake_drive();
}

void Connection::stream_release(StreamState& s) {
    Impl::Lock lk(*impl_);
    s.released = true;
    if (impl_->dead || s.closed) {
        impl_->streams.erase(s.id);
        return;
    }
    // What was read to the end and written with a FIN closes by itself once acknowledged; any
    // other direction still open is cut now.
    if (!s.recv_fin) {
        ngtcp2_conn_shutdown_stream_read(impl_->conn, s.id, 0);
        if (s.recv_held) {
            ngtcp2_conn_extend_max_offset(impl_->conn, s.recv_held);
        }
        s.recv_blocks.clear();
        s.recv_pos = 0;
        s.recv_held = 0;
    }
    if (!s.fin_requested && !s.send_error) ngtcp2_conn_shutdown_stream_write(impl_->conn, s.id, 0);
    impl_->wake_drive();
}

// ---- QuicStream -----------------------------------------------------------------------------

QuicStream::QuicStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
    conn_->stream_release(*state_);
}

std::int64_t QuicStream::id() const {
    return state_->id;
}

std::size_t QuicStream::buffered() const {
    Connection::Impl::Lock lk(*conn_->impl_);
    return state_->recv_held;
}

std::optional<Result<std::size_t>> QuicStream::try_read(ByteSpan buf) {
    return conn_->stream_read(*state_, buf);
}

std::optional<Result<std::size_t>> QuicStream::try_write(ConstByteSpan buf, bool) {
    return conn_->stream_write(*state_, buf);
}

Task<Result<std::size_t>> QuicStream::read(ByteSpan buf) {
    for (;;) {
        if (auto r = conn_->stream_read(*state_, buf)) co_return std::move(*r);
        (void)co_await state_->readable.recv();
    }
}

Task<Result<std::size_t>> QuicStream::write(ConstByteSpan buf) {
    for (;;) {
        if (auto r = conn_->stream_write(*state_, buf)) co_return std::move(*r);
        (void)co_await state_->writable.recv();
    }
}

Task<Result<void>> QuicStream::flush() {
    co_return Result<void>{};
}

Task<Result<void>> QuicStream::shutdown() {
    conn_->stream_shutdown(*state_);
    co_return Result<void>{};
}

// ---- Server endpoint ------------------------------------------------------------------------

// Looked up for every datagram: fixed-size, so that a look-up allocates nothing.
struct CidKey {
    std::uint8_t len = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    static CidKey of(const std::uint8_t* d, std::size_t n) {
        CidKey k;
        k.len = static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
        std::memcpy(k.bytes.data(), d, k.len);
        return k;
    }
    friend auto operator<=>(const CidKey&, const CidKey&) = default;
};

// The connection of the previous datagram of a batch, and the id it was found by.
struct Batched {
    CidKey key;
    std::shared_ptr<Connection> conn;
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<DatagramSocket> io;
    std::shared_ptr<const TlsConfig> tls;
    std::function<void(std::shared_ptr<Connection>)> on_connection;
    udp::endpoint local;
    std::mutex mu;
    std::map<CidKey, std::shared_ptr<Connection>> by_cid;
    HandshakeLimits limits;
    // Connections admitted whose handshake has neither completed nor ended.
    std::shared_ptr<std::atomic<std::size_t>> in_handshake =
        std::make_shared<std::atomic<std::size_t>>(0);
    // The key of our Retry tokens: a token proves that its client received what we sent to its
    // address. Fresh per endpoint: a token outlives neither its few seconds nor the endpoint.
    std::uint8_t token_secret[32];
    std::atomic<bool> retrying{false};
    common::AbortOnDrop watching;  // watch_handshakes, while new clients must answer a Retry

    std::shared_ptr<Connection> find(const CidKey& k) {
        std::lock_guard lk(mu);
        auto it = by_cid.find(k);
        return it == by_cid.end() ? nullptr : it->second;
    }

    void close_all() {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lk(mu);
            for (auto& [k, c] : by_cid) all.push_back(c);
            by_cid.clear();
        }
        for (auto& c : all) c->close();
    }

    void send_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t got,
                    const udp::endpoint& to) {
        // Smaller than what came, so a reset never amplifies; too small a packet gets none.
        if (got < 43 || dcidlen == 0) return;
        ngtcp2_cid cid;
        ngtcp2_cid_init(&cid, dcid, dcidlen);
        std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
        const auto& secret = tls->reset_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(),
                                                         &cid) != 0)
            return;
        std::uint8_t rand[32];
        const std::size_t randlen =
            std::min<std::size_t>(sizeof rand, got - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
        random_bytes(rand, randlen);
        std::uint8_t buf[64];
        auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
        if (n > 0)
            ::sendto(socket->native_handle(), buf, static_cast<std::size_t>(n), MSG_DONTWAIT,
                     to.data(), to.size());
    }

    Task<void> run_connection(std::shared_ptr<Connection> conn) {
        if (auto r = co_await conn->handshake_done(); !r) {
            VLOG_DEBUG(kTarget, "QUIC handshake from {} failed: {}",
                       SocketAddr(conn->remote()).to_string(), r.error().message);
            co_return;
        }
        on_connection(std::move(conn));
    }

    // While new clients must answer a Retry: says when they need not any more, and gives the
    // memory of the half-open connections that have gone back to the system. The allocator keeps
    // it otherwise, and a flood would leave the node that much bigger for good.
    static Task<void> watch_handshakes(std::weak_ptr<EndpointState> weak) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        std::size_t last = SIZE_MAX;
        for (;;) {
            tick.expires_after(std::chrono::seconds(1));
            co_await tick.async_wait(asio::use_awaitable);
            auto ep = weak.lock();
            if (!ep) co_return;
            const std::size_t busy = ep->in_handshake->load(std::memory_order_relaxed);
            if (busy < last) common::give_back_free_heap();
            const bool settled = busy >= last;
            last = busy;
            if (ep->retrying && busy < ep->limits.retry_above / 2) {
                ep->retrying = false;
                VLOG_INFO(kTarget, "QUIC: {} handshakes in progress, new clients need no Retry",
                          busy);
            }
            if (!ep->retrying && settled) co_return;
        }
    }

    // Answers a client's Initial with a Retry: the client comes back with the token, from the
    // address it claims, before this endpoint spends anything on its handshake.
    void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
        ngtcp2_cid scid;
        scid.datalen = kScidLen;
        random_bytes(scid.data, scid.datalen);
        std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        const auto tokenlen = ngtcp2_crypto_generate_retry_token(
            token, token_secret, sizeof token_secret, hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(to.data()),
            static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ns());
        if (tokenlen < 0) return;
        std::uint8_t buf[kMaxPacket];
        const auto n =
            ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                      static_cast<std::size_t>(tokenlen));
        if (n > 0)
            ::sendto(socket->native_handle(), buf, static_cast<std::size_t>(n), MSG_DONTWAIT,
                     to.data(), to.size());
    }

    void accept_new(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                    const asio::any_io_executor& ex) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) {
            VLOG_DEBUG(kTarget, "QUIC packet from {} refused: not a valid initial packet",
                       SocketAddr(from).to_string());
            return;
        }
        // A client back from a Retry: its token must be ours, recent, and for this address.
        std::optional<ngtcp2_cid> retried_odcid;
        if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            ngtcp2_cid odcid;
            if (ngtcp2_crypto_verify_retry_token(
                    &odcid, hd.token.base, hd.token.len, token_secret, sizeof token_secret,
                    hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                    static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, kRetryTokenLifetime,
                    now_ns()) != 0) {
                VLOG_DEBUG(kTarget, "QUIC packet from {} refused: invalid retry token",
                           SocketAddr(from).to_string());
                return;
            }
            retried_odcid = odcid;
        }
        // Half-open connections cost memory and a signature each, and anyone can ask for them
        // with one datagram from a forged address: past the first bound a client proves its
        // address first, past the second no new handshake starts until one ends.
        const std::size_t busy = in_handshake->load(std::memory_order_relaxed);
        if (busy >= limits.retry_above && !retrying.exchange(true)) {
            VLOG_INFO(kTarget, "QUIC: {} handshakes in progress, new clients must answer a Retry",
                      busy);
            watching = common::AbortOnDrop(
                common::spawn_abortable(ex, watch_handshakes(weak_from_this())));
        }
        if (busy >= limits.max) {
            VLOG_DEBUG(kTarget, "QUIC connection from {} refused: {} handshakes in progress",
                       SocketAddr(from).to_string(), busy);
            return;
        }
        if (busy >= limits.retry_above && !retried_odcid) {
            send_retry(hd, from);
            return;
        }
        std::shared_ptr<Connection> c(new Connection);
        c->remote_ = from;
        auto& im = *c->impl_;
        im.is_server = true;
        im.tls_config = tls;
        im.socket = socket;
        im.io = io;
        im.set_addresses(local, from);
        ngtcp2_cid scid;
        scid.datalen = kScidLen;
        random_bytes(scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        im.settings_and_params(settings, params);
        params.original_dcid = hd.dcid;
        if (retried_odcid) {
            // The client checks both: the id it first chose, and that of our Retry.
            params.original_dcid = *retried_odcid;
            params.retry_scid = hd.dcid;
            params.retry_scid_present = 1;
            // A validated address: no amplification limit on what we send it.
            settings.token = hd.token;
        }
        params.stateless_reset_token_present = 1;
        im.reset_token(scid, params.stateless_reset_token);
        auto cb = im.callbacks();
        auto path = im.path();
        im.handshake_slot = HandshakeSlot(in_handshake);
        if (int rv = ngtcp2_conn_server_new(&im.conn, &hd.scid, &scid, &path, hd.version, &cb,
                                            &settings, &params, nullptr, &im);
            rv != 0) {
            VLOG_DEBUG(kTarget, "QUIC connection from {} refused: {}", SocketAddr(from).to_string(),
                       ngtcp2_strerror(rv));
            return;
        }
        if (auto r = im.init_tls({}); !r) {
            VLOG_DEBUG(kTarget, "QUIC connection from {} refused: {}", SocketAddr(from).to_string(),
                       r.error().message);
            return;
        }
        std::weak_ptr<EndpointState> weak = shared_from_this();
        Connection* raw = c.get();
        im.on_cid = [weak, raw](const ngtcp2_cid& cid, bool add) {
            auto ep = weak.lock();
            if (!ep) return;
            std::lock_guard lk(ep->mu);
            auto key = CidKey::of(cid.data, cid.datalen);
            if (add) {
                for (auto& [k, v] : ep->by_cid)
                    if (v.get() == raw) {
                        ep->by_cid.emplace(key, v);
                        return;
                    }
            } else {
                ep->by_cid.erase(key);
            }
        };
        im.on_dead = [weak, raw] {
            auto ep = weak.lock();
            if (!ep) return;
            std::lock_guard lk(ep->mu);
            std::erase_if(ep->by_cid, [raw](const auto& kv) { return kv.second.get() == raw; });
        };
        {
            std::lock_guard lk(mu);
            by_cid.emplace(CidKey::of(hd.dcid.data, hd.dcid.datalen), c);
            by_cid.emplace(CidKey::of(scid.data, scid.datalen), c);
        }
        {
            Connection::Impl::Lock lk(im);
            im.receive_locked(data, len);
        }
        (void)common::spawn_abortable(ex, im.drive(c));
        (void)common::spawn_abortable(ex, run_connection(c));
    }

    // One datagram of the endpoint's socket: to its connection, a new one, or answered statelessly.
    // The connection it went to is returned, to be woken once the batch is through; `last` is the
    // previous datagram's, which most datagrams of a batch share.
    Connection* on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                            const asio::any_io_executor& ex, Batched& last) {
        if (n < kMinPacket) {
            VLOG_DEBUG(kTarget, "QUIC packet from {} dropped: {} bytes is too short",
                       SocketAddr(from).to_string(), n);
            return nullptr;
        }
        ngtcp2_version_cid vc;
        int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen);
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
            std::uint8_t out[256];
            std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
            std::uint8_t unused = 0;
            random_bytes(&unused, 1);
            auto w = ngtcp2_pkt_write_version_negotiation(
                out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
            if (w > 0)
                ::sendto(socket->native_handle(), out, static_cast<std::size_t>(w), MSG_DONTWAIT,
                         from.data(), from.size());
            return nullptr;
        }
        if (rv != 0) {
            VLOG_DEBUG(kTarget, "QUIC packet from {} dropped: {}", SocketAddr(from).to_string(),
                       ngtcp2_strerror(rv));
            return nullptr;
        }
        const auto key = CidKey::of(vc.dcid, vc.dcidlen);
        if (!last.conn || !(last.key == key)) {
            last.conn = find(key);
            last.key = key;
        }
        if (auto& c = last.conn) {
            Connection::Impl::Lock lk(*c->impl_);
            c->impl_->receive_locked(data, n);
            return c.get();
        }
        const bool long_header = (data[0] & 0x80) != 0;
        if (long_header) {
            accept_new(data, n, from, ex);
        } else {
            VLOG_DEBUG(kTarget, "QUIC packet from {} for an unknown connection",
                       SocketAddr(from).to_string());
            send_reset(vc.dcid, vc.dcidlen, n, from);
        }
        return nullptr;
    }

    // A batch per system call; the socket is waited for only once it has been found empty
    // (readiness is reported per arrival).
    Task<void> receive_loop() {
        auto self = shared_from_this();
        auto ex = co_await asio::this_coro::executor;
        struct CloseAll {
            EndpointState* ep;
            ~CloseAll() { ep->close_all(); }
        } closer{this};
        std::vector<std::shared_ptr<Connection>> touched;
        for (;;) {
            auto [ec] = co_await socket->async_wait(udp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            for (;;) {
                bool drained = false;
                Batched last;
                for (std::size_t taken = 0; taken < kReceiveBudget;) {
                    auto got = io->receive();
                    if (got.empty()) {
                        drained = true;
                        break;
                    }
                    const std::size_t first_touched = touched.size();
                    for (const auto& d : got) {
                        udp::endpoint from;
                        if (d.from_len > from.capacity()) continue;  // no address of ours
                        std::memcpy(from.data(), d.from, d.from_len);
                        from.resize(d.from_len);
                        if (Connection* c = on_datagram(d.data, d.size, from, ex, last);
                            c && (touched.empty() || touched.back().get() != c))
                            touched.push_back(last.conn);
                    }
                    for (std::size_t i = first_touched; i < touched.size(); ++i)
                        touched[i]->impl_->send_acks();
                    taken += got.size();
                }
                // Each connection that got packets builds its answer once for the whole batch.
                for (auto& c : touched) c->impl_->wake_drive();
                touched.clear();
                if (drained) break;
                co_await asio::post(ex, asio::use_awaitable);
            }
        }
    }
};

Result<common::AbortOnDrop> Endpoint::serve(
    udp::socket socket, std::shared_ptr<const TlsConfig> tls,
    std::function<void(std::shared_ptr<Connection>)> on_connection, HandshakeLimits limits) {
    auto ep = std::make_shared<EndpointState>();
    boost::system::error_code ec;
    ep->local = socket.local_endpoint(ec);
    if (ec) return fail(IoError::from_code(ec));
    // Non-blocking, so that the receive loop can take what has queued up without waiting.
    socket.non_blocking(true, ec);
    if (ec) return fail(IoError::from_code(ec));
    ep->socket = std::make_shared<udp::socket>(std::move(socket));
    ep->io = std::make_shared<DatagramSocket>(ep->socket->native_handle());
    ep->tls = std::move(tls);
    ep->on_connection = std::move(on_connection);
    ep->limits = limits;
    random_bytes(ep->token_secret, sizeof ep->token_secret);
    auto ex = ep->socket->get_executor();
    return common::AbortOnDrop(common::spawn_abortable(ex, ep->receive_loop()));
}

}  // namespace vintrel::proxy::quic
