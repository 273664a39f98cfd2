#include "proxy/quic/connection.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "common/abort_handle.h"
#include "common/bounded_queue.h"
#include "common/log.h"
#include "proxy/quic/datagram_io.h"
#include "proxy/quic/stream_buffers.h"
#include "proxy/quic/wire.h"

namespace vintrel::proxy::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Past this many bytes held unread over all the streams of a connection, connection credit goes
// back to the peer only as they are read (four connection windows).
constexpr std::size_t kHeldCap = 4 * QUIC_CONNECTION_WINDOW;
// Received packets after which the acknowledgement that is due leaves at once, from the receive
// loop, rather than once the whole batch is through.
constexpr std::size_t kAckEvery = 32;
// A deadline this close is waited for by letting the loop's other work run once, not on a timer.
constexpr std::chrono::nanoseconds kShortWait{20000};

// One thread's outgoing batch: filled under a connection's lock and sent right after, with no
// suspension in between.
SendBatch& send_batch() {
    thread_local std::unique_ptr<SendBatch> batch = std::make_unique<SendBatch>();
    batch->clear();
    return *batch;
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
    // The write loop sleeps on its bell, a timer that never expires: a wake-up cancels that wait,
    // posted to the loop's strand (the timer is not thread-safe) and once per wait. `wake_rung`
    // is set by the first wake-up after a pass began, so the many that follow (a write, a read,
    // a receive batch each ring) cost one atomic operation and take no lock; `wake_mu` guards
    // the other fields.
    std::mutex wake_mu;
    std::atomic<bool> wake_rung{false};
    bool drive_waiting = false;
    asio::any_io_executor drive_ex;
    std::optional<asio::steady_timer> drive_timer;  // used on the write loop's strand only
    // The connection's expiry runs on a timer of its own, which rings the bell. It is set again
    // only when the deadline moves earlier (or the one set has passed): every setting of the
    // earliest timer is a system call, and the deadline moves with nearly every packet. Used on
    // the write loop's strand only.
    std::optional<asio::steady_timer> expiry_timer;
    ngtcp2_tstamp armed_at = 0;  // 0: not set
    std::uint64_t arm_generation = 0;
    asio::any_io_executor receive_ex;  // the client's receive loop, while it runs
    Signal credit{1};
    Signal handshake{1};
    bool handshake_complete = false;
    bool dead = false;
    std::string error;
    std::vector<std::shared_ptr<StreamState>> dying;
    // Bytes in the streams' receive buffers, and the connection credit not yet given back for
    // them.
    std::size_t held = 0;
    std::size_t owed = 0;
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
        if (wake_rung.exchange(true, std::memory_order_seq_cst)) return;
        std::lock_guard lk(wake_mu);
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

    // Connection credit goes back to the peer as soon as the bytes are in a stream's buffer, not
    // once they are read: a reader that stalls holds its own stream's window and nothing of the
    // connection's, which the other streams need (16 stalled streams of 1 MiB would otherwise
    // hold all of it). The buffers stay bounded: past kHeldCap bytes held over all streams, the
    // credit goes back only as they are read.
    void take_held_locked(std::size_t len) {
        held += len;
        const std::size_t room = held <= kHeldCap ? len : len - std::min(len, held - kHeldCap);
        owed += len - room;
        if (room) ngtcp2_conn_extend_max_offset(conn, room);
    }
    void give_back_held_locked(std::size_t n) {
        held -= std::min(held, n);
        const std::size_t pay = std::min(owed, n);
        owed -= pay;
        if (pay) ngtcp2_conn_extend_max_offset(conn, pay);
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
        // An engine that stops drops this task with its executor, while the sessions that wait on
        // the connection's streams wait here, out of the executor's sight, each holding its
        // stream and so the connection: the connection ends with this task and wakes them, so
        // that they are dropped too rather than keep one another (and the engine's parts they
        // hold) alive for good.
        struct EndsWithTask {
            Impl& im;
            ~EndsWithTask() {
                Lock lk(im);
                ngtcp2_connection_close_error ccerr;
                ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
                im.close_with_locked(ccerr, "the engine stopped");
            }
        } ends_with_task{*this};
        auto ex = co_await asio::this_coro::executor;
        {
            std::lock_guard lk(wake_mu);
            drive_ex = ex;
            drive_timer.emplace(ex);
            drive_timer->expires_at(asio::steady_timer::time_point::max());
            expiry_timer.emplace(ex);
        }
        for (;;) {
            // Before the pass: what is handed over from now on rings again.
            wake_rung.store(false, std::memory_order_seq_cst);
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
            if (wait > kShortWait) {
                const ngtcp2_tstamp deadline = now + static_cast<ngtcp2_tstamp>(wait.count());
                if (armed_at == 0 || deadline < armed_at || armed_at <= now) arm_expiry(deadline);
                {
                    std::lock_guard lk(wake_mu);
                    if (wake_rung.load(std::memory_order_seq_cst)) continue;
                    drive_waiting = true;
                }
                // A wake-up posted from now on runs once this wait has begun, and cancels it.
                // Its end is a wake-up (the bell never expires): the outcome says nothing more.
                (void)co_await drive_timer->async_wait(asio::as_tuple(asio::use_awaitable));
                {
                    std::lock_guard lk(wake_mu);
                    drive_waiting = false;
                }
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) break;
                // Woken: by the expiry timer, or by something to send (the check below is cheap).
            } else if (wait.count() > 0) {
                // Due within a few microseconds (a pacing gap, an acknowledgement's delay): the
                // timer would cost more than the wait, two system calls and a sleep. What else is
                // ready on the loop runs first.
                co_await asio::post(ex, asio::use_awaitable);
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) break;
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
        expiry_timer->cancel();
        (void)self;
    }

    // On the write loop's strand: the expiry timer set for `deadline`; when it expires it wakes
    // the write loop. A setting it replaced completes aborted, or (when it had expired already)
    // finds a later generation, and does nothing.
    void arm_expiry(ngtcp2_tstamp deadline) {
        armed_at = deadline;
        const auto generation = ++arm_generation;
        expiry_timer->expires_at(
            asio::steady_timer::time_point(std::chrono::nanoseconds(deadline)));
        expiry_timer->async_wait(asio::bind_executor(
            drive_ex, [weak = owner->weak_from_this(), generation](boost::system::error_code ec) {
                if (ec) return;
                auto c = weak.lock();
                if (!c || c->impl_->arm_generation != generation) return;
                c->impl_->armed_at = 0;
                c->impl_->wake_drive();
            }));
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
            c.take_held_locked(len);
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

Connection::Connection() : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
}

Connection::~Connection() = default;

bool Connection::is_closed() const {
    Impl::Lock lk(*impl_);
    return impl_->dead;
}

std::uint64_t Connection::send_credit() const {
    Impl::Lock lk(*impl_);
    return impl_->dead ? 0 : ngtcp2_conn_get_max_data_left(impl_->conn);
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
            // Stream credit back to the peer as the reader takes the bytes: the stream's window
            // bounds its buffer.
            ngtcp2_conn_extend_max_stream_offset(impl_->conn, s.id, n);
            impl_->give_back_held_locked(n);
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
    append_blocks(s.chunks, buf.data(), n);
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
        if (!impl_->dead) impl_->give_back_held_locked(s.recv_held);
        s.recv_held = 0;
        return;
    }
    // What was read to the end and written with a FIN closes by itself once acknowledged; any
    // other direction still open is cut now.
    if (!s.recv_fin) {
        ngtcp2_conn_shutdown_stream_read(impl_->conn, s.id, 0);
        if (s.recv_held) impl_->give_back_held_locked(s.recv_held);
        s.recv_blocks.clear();
        s.recv_pos = 0;
        s.recv_held = 0;
    }
    if (!s.fin_requested && !s.send_error) ngtcp2_conn_shutdown_stream_write(impl_->conn, s.id, 0);
    impl_->wake_drive();
}

std::size_t Connection::stream_buffered(const StreamState& s) const {
    Impl::Lock lk(*impl_);
    return s.recv_held;
}

// ---- Server side ----------------------------------------------------------------------------

Result<std::shared_ptr<Connection>> Connection::accept(ServerSide side) {
    const ngtcp2_pkt_hd& hd = *side.hd;
    std::shared_ptr<Connection> c(new Connection);
    c->remote_ = side.from;
    auto& im = *c->impl_;
    im.is_server = true;
    im.tls_config = std::move(side.tls);
    im.socket = std::move(side.socket);
    im.io = std::move(side.io);
    im.set_addresses(side.local, side.from);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    im.settings_and_params(settings, params);
    params.original_dcid = hd.dcid;
    if (side.retried_odcid) {
        // The client checks both: the id it first chose, and that of our Retry.
        params.original_dcid = *side.retried_odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        // A validated address: no amplification limit on what we send it.
        settings.token = hd.token;
    }
    params.stateless_reset_token_present = 1;
    im.reset_token(*side.scid, params.stateless_reset_token);
    auto cb = im.callbacks();
    auto path = im.path();
    im.handshake_slot = std::move(side.slot);
    if (int rv = ngtcp2_conn_server_new(&im.conn, &hd.scid, side.scid, &path, hd.version, &cb,
                                        &settings, &params, nullptr, &im);
        rv != 0)
        return fail_other(ngtcp2_strerror(rv));
    if (auto r = im.init_tls({}); !r) return fail(std::move(r.error()));
    return c;
}

void Connection::set_id_hooks(std::function<void(const ngtcp2_cid&, bool add)> on_cid,
                              std::function<void()> on_dead) {
    impl_->on_cid = std::move(on_cid);
    impl_->on_dead = std::move(on_dead);
}

void Connection::receive(const std::uint8_t* data, std::size_t len) {
    Impl::Lock lk(*impl_);
    impl_->receive_locked(data, len);
}

void Connection::send_acks() {
    impl_->send_acks();
}

void Connection::wake() {
    impl_->wake_drive();
}

void Connection::spawn_drive(const asio::any_io_executor& ex) {
    (void)common::spawn_abortable(ex, impl_->drive(shared_from_this()));
}

}  // namespace vintrel::proxy::quic
