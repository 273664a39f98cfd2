#include "proxy/tls/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace vintrel::proxy::tls {

namespace {

// Plaintext taken into one write: a few full records, so bulk data leaves in large writes.
constexpr std::size_t kMaxWriteChunk = 64 * 1024;
// OpenSSL's record input buffer, which the stream below reads into straight: several full records
// at once, so a bulk download takes one read per few records (OpenSSL reads ahead into it).
constexpr std::size_t kReadAhead = 4 * (16 * 1024 + 512);

// Marks the writing side busy for the whole of an awaited write, flush or shutdown (the reading
// side leaves the stream below to it).
class Busy {
public:
    explicit Busy(bool& busy) : busy_(busy) { busy_ = true; }
    ~Busy() { busy_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    bool& busy_;
};

// Empties this thread's OpenSSL error queue before a call whose SSL_get_error must not see another
// layer's leftovers. ERR_clear_error walks and frees all sixteen slots even when the queue is
// empty, which the record path paid once per relay chunk: 8% of the CPU of a download through TLS.
void clear_stale_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

class TlsStream::BelowBusy {
public:
    explicit BelowBusy(TlsStream& s) : s_(s) { s_.inner_busy_ = true; }
    ~BelowBusy() {
        s_.inner_busy_ = false;
        // The call below points into out_buf_ no longer: what was made meanwhile follows it.
        if (s_.out_next_.empty()) return;
        if (s_.out_pos_ == s_.out_buf_.size()) {
            s_.out_buf_.swap(s_.out_next_);
            s_.out_pos_ = 0;
        } else {
            s_.out_buf_.insert(s_.out_buf_.end(), s_.out_next_.begin(), s_.out_next_.end());
        }
        s_.out_next_.clear();
    }
    BelowBusy(const BelowBusy&) = delete;
    BelowBusy& operator=(const BelowBusy&) = delete;

private:
    TlsStream& s_;
};

// The BIO that lets OpenSSL read from and write to the stream below itself, without memory BIOs
// in between (each cost a copy of every byte, and a zero-fill of every buffer they grew).
struct StreamBio {
    static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

    static int write(BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        if (len <= 0) return 0;
        return stream(b).bio_write(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(data),
                                                 static_cast<std::size_t>(len)));
    }
    static int read(BIO* b, char* out, int len) {
        BIO_clear_retry_flags(b);
        if (len <= 0) return 0;
        return stream(b).bio_read(
            b, ByteSpan(reinterpret_cast<std::uint8_t*>(out), static_cast<std::size_t>(len)));
    }
    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
            case BIO_CTRL_FLUSH:
                // Flights go out when the handshake waits for the peer or ends.
                return 1;
            case BIO_CTRL_WPENDING: {
                const auto& s = stream(b);
                return static_cast<long>(s.out_buf_.size() - s.out_pos_ + s.out_next_.size());
            }
            case BIO_CTRL_EOF: return stream(b).inner_eof_ ? 1 : 0;
            default: return 0;
        }
    }
    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        static const BIO_METHOD* const m = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vintrel stream");
            if (made) {
                BIO_meth_set_write(made, write);
                BIO_meth_set_read(made, read);
                BIO_meth_set_ctrl(made, ctrl);
                BIO_meth_set_create(made, create);
            }
            return made;
        }();
        return m;
    }
};

SharedSslCtx share_ssl_ctx(SSL_CTX* ctx) {
    return SharedSslCtx(ctx, SslCtxFree{});
}

std::string take_openssl_errors(std::string_view fallback) {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(e);
        std::string part;
        if (reason) {
            part = reason;
        } else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            part = buf;
        }
        if (!text.empty()) text += ": ";
        text += part;
    }
    return text.empty() ? std::string(fallback) : text;
}

Result<std::unique_ptr<TlsStream>> TlsStream::create(SharedSslCtx ctx, Role role,
                                                     ProxyStreamPtr inner) {
    ERR_clear_error();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return fail_other(take_openssl_errors("cannot create tls session"));
    const BIO_METHOD* method = StreamBio::method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return fail_other(take_openssl_errors("cannot create tls buffers"));
    SSL* raw = ssl.get();
    std::unique_ptr<TlsStream> stream(
        new TlsStream(std::move(ctx), std::move(ssl), std::move(inner)));
    BIO_set_data(bio, stream.get());
    // One BIO both ways; the session owns it.
    SSL_set_bio(raw, bio, bio);
    SSL_set_read_ahead(raw, 1);
    // A TLS 1.2 renegotiation would have the writing side read below while the reading side
    // waits there; the peer's request is refused (a warning alert) and the session goes on.
    SSL_set_options(raw, SSL_OP_NO_RENEGOTIATION);
    SSL_set_default_read_buffer_len(raw, kReadAhead);
    if (role == Role::Client) {
        SSL_set_connect_state(raw);
    } else {
        SSL_set_accept_state(raw);
    }
    return stream;
}

TlsStream::TlsStream(SharedSslCtx ctx, std::unique_ptr<SSL, SslFree> ssl, ProxyStreamPtr inner)
    : ctx_(std::move(ctx)), ssl_(std::move(ssl)), inner_(std::move(inner)) {}

TlsStream::~TlsStream() = default;

IoError TlsStream::ssl_failure(int ret, std::string_view what) {
    // A failure of the stream below under OpenSSL's call is that failure, not OpenSSL's; it stays,
    // and every later call reports it again. A failed write counts only where OpenSSL saw nothing
    // else: a read that meets the end of the stream may fail to send its alert, and the end is
    // what it reports.
    if (input_error_) {
        ERR_clear_error();
        return *input_error_;
    }
    const int code = SSL_get_error(ssl_.get(), ret);
    unsigned long first = ERR_peek_error();
    if (output_error_ && !inner_eof_ && code == SSL_ERROR_SYSCALL && first == 0)
        return *output_error_;
    const bool eof =
        (code == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (code == SSL_ERROR_SYSCALL && first == 0);
    std::string text = take_openssl_errors(eof ? "unexpected eof while reading" : what);
    if (code == SSL_ERROR_SSL) {
        long verdict = SSL_get_verify_result(ssl_.get());
        if (verdict != X509_V_OK) {
            text += ": ";
            text += X509_verify_cert_error_string(verdict);
        }
    }
    return IoError(eof ? ErrorKind::UnexpectedEof : ErrorKind::Other, std::move(text));
}

int TlsStream::bio_read(BIO* bio, ByteSpan into) {
    if (input_error_) return -1;
    if (input_busy_) {
        // The reading side waits below with a read into wait_buf_ (OpenSSL reads only for a
        // renegotiation from the writing side, which the sessions refuse): nobody else reads.
        BIO_set_retry_read(bio);
        return -1;
    }
    if (wait_pos_ < wait_len_) {
        const std::size_t n = std::min(into.size(), wait_len_ - wait_pos_);
        std::memcpy(into.data(), wait_buf_.data() + wait_pos_, n);
        wait_pos_ += n;
        return static_cast<int>(n);
    }
    if (inner_eof_) return 0;
    auto n = inner_->try_read(into);
    if (!n) {
        BIO_set_retry_read(bio);
        return -1;
    }
    if (!*n) {
        input_error_ = std::move(n->error());
        return -1;
    }
    // At the end of the stream below OpenSSL reports the end itself (a close_notify or not).
    if (**n == 0) inner_eof_ = true;
    return static_cast<int>(**n);
}

int TlsStream::bio_write(ConstByteSpan record) {
    if (output_error_) return -1;
    const int whole = static_cast<int>(record.size());
    if (inner_busy_) {
        // An awaited call below may be sending from out_buf_ right now: it must not move.
        out_next_.insert(out_next_.end(), record.begin(), record.end());
        return whole;
    }
    // Behind what is already waiting.
    if (out_pos_ == out_buf_.size()) {
        auto n = inner_->try_write(record, more_);
        if (n && !*n) {
            output_error_ = std::move(n->error());
            return -1;
        }
        if (n && **n == 0) {
            output_error_ = IoError(ErrorKind::WriteZero, "write zero byte into writer");
            return -1;
        }
        const std::size_t taken = n ? **n : 0;
        if (taken == record.size()) return whole;
        out_buf_.clear();
        out_pos_ = 0;
        record = record.subspan(taken);
    }
    // Taken: it goes out first, by the next write, the flush or the reading side.
    out_buf_.insert(out_buf_.end(), record.begin(), record.end());
    return whole;
}

Result<bool> TlsStream::push_ready(bool more) {
    while (out_pos_ < out_buf_.size()) {
        auto n = inner_->try_write(ConstByteSpan(out_buf_).subspan(out_pos_), more);
        if (!n) return false;
        if (!*n) return fail(std::move(n->error()));
        if (**n == 0) return fail(ErrorKind::WriteZero, "write zero byte into writer");
        out_pos_ += **n;
    }
    out_buf_.clear();
    out_pos_ = 0;
    return true;
}

Task<Result<void>> TlsStream::drain_output() {
    if (output_error_) co_return fail(*output_error_);
    for (;;) {
        auto ready = push_ready(false);
        if (!ready) co_return fail(std::move(ready.error()));
        if (*ready) co_return Result<void>{};
        BelowBusy below(*this);
        auto n = co_await inner_->write(ConstByteSpan(out_buf_).subspan(out_pos_));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
        out_pos_ += *n;
    }
}

void TlsStream::release_write_buffers() {
    if (out_pos_ == out_buf_.size()) {
        out_buf_ = Bytes{};
        out_pos_ = 0;
    }
    if (out_next_.empty()) out_next_ = Bytes{};
    if (plain_len_ == 0) plain_.reset();
    release_record_buffers();
}

void TlsStream::release_record_buffers() {
    // OpenSSL takes its record buffers again as soon as it needs them; an attempt to read that
    // found no input has just taken the read buffer anew. Only buffers that hold nothing go: the
    // call refuses while a record is partly read or written, or read ahead, and nothing decrypted
    // may be waiting in them.
    if (SSL_has_pending(ssl_.get()) == 0) (void)SSL_free_buffers(ssl_.get());
}

Task<Result<void>> TlsStream::handshake() {
    // A flight's records are gathered below and go out together when it is complete.
    more_ = true;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_.get());
        if (r == 1) {
            more_ = false;
            auto d = co_await drain_output();
            if (d) {
                BelowBusy below(*this);
                d = co_await inner_->flush();
            }
            release_write_buffers();
            co_return d;
        }
        if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ && !input_error_ &&
            !output_error_) {
            if (inner_eof_) co_return fail(IoError::unexpected_eof("unexpected eof while reading"));
            if (auto d = co_await drain_output(); !d) co_return d;
            // Our flight must be on its way before we wait for the answer to it.
            {
                BelowBusy below(*this);
                if (auto f = co_await inner_->flush(); !f) co_return f;
            }
            if (auto f = co_await feed_input(); !f) co_return f;
            continue;  // at the end of the stream OpenSSL now fails the handshake itself
        }
        more_ = false;
        IoError err = ssl_failure(r, "tls handshake failed");
        // Best effort: the alert OpenSSL queued tells the peer why.
        (void)co_await drain_output();
        {
            BelowBusy below(*this);
            (void)co_await inner_->flush();
        }
        co_return fail(std::move(err));
    }
}

Task<Result<void>> TlsStream::feed_input() {
    Busy below(input_busy_);
    auto n = co_await inner_->read(ByteSpan(wait_buf_));
    if (!n) co_return fail(std::move(n.error()));
    // Nothing at the end of the stream: OpenSSL's next read finds the end itself.
    if (*n == 0) inner_eof_ = true;
    wait_pos_ = 0;
    wait_len_ = *n;
    co_return Result<void>{};
}

std::optional<Result<std::size_t>> TlsStream::read_ready(ByteSpan buf) {
    for (;;) {
        if (read_closed_) return Result<std::size_t>(std::size_t{0});
        clear_stale_errors();
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
        if (r == 1) {
            // Hand out every record already received, without waiting for more.
            while (n < buf.size()) {
                std::size_t more = 0;
                if (SSL_read_ex(ssl_.get(), buf.data() + n, buf.size() - n, &more) != 1) {
                    // Whatever stopped us (no more input, close_notify, a broken record, a failed
                    // stream below) shows again on the next read; the bytes we have are good.
                    ERR_clear_error();
                    break;
                }
                n += more;
            }
            send_read_side_records();
            return Result<std::size_t>(n);
        }
        const int code = SSL_get_error(ssl_.get(), r);
        if (code == SSL_ERROR_ZERO_RETURN) {
            read_closed_ = true;
            return Result<std::size_t>(std::size_t{0});
        }
        if (code == SSL_ERROR_WANT_READ && !input_error_) {
            // OpenSSL reports the end of the stream itself; never spin on it.
            if (inner_eof_)
                return Result<std::size_t>(
                    fail(IoError::unexpected_eof("unexpected eof while reading")));
            // About to wait: records made while reading (a key update answer) must not wait too.
            send_read_side_records();
            release_record_buffers();
            return std::nullopt;
        }
        return Result<std::size_t>(fail(ssl_failure(r, "tls read failed")));
    }
}

void TlsStream::send_read_side_records() {
    // OpenSSL answers a peer's key update request only when it next writes; make it answer now.
    // A writer's ciphertext under the old keys is ahead of the answer in the outgoing order.
    if (const int update = SSL_get_key_update_type(ssl_.get()); update != SSL_KEY_UPDATE_NONE) {
        ERR_clear_error();
        if (SSL_key_update(ssl_.get(), update) == 1) (void)SSL_do_handshake(ssl_.get());
        ERR_clear_error();
    }
    if (write_busy_ || inner_busy_ || out_pos_ == out_buf_.size()) return;
    // Without `more`, so nothing is held back below. What the stream below refuses now (or a
    // failure, which the next write reports) waits for the writing side.
    (void)push_ready(false);
}

Task<Result<std::size_t>> TlsStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        if (auto r = read_ready(buf)) co_return std::move(*r);
        auto f = co_await feed_input();
        if (!f) co_return fail(std::move(f.error()));
        // At the end of the stream below OpenSSL reports it on the next round.
    }
}

std::optional<Result<std::size_t>> TlsStream::try_read(ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    return read_ready(buf);
}

Result<void> TlsStream::ssl_write(ConstByteSpan plain) {
    clear_stale_errors();
    // The records of this write go straight below as OpenSSL makes them (bio_write).
    std::size_t taken = 0;
    if (SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &taken) != 1 ||
        taken != plain.size()) {
        if (output_error_) {
            ERR_clear_error();
            return fail(*output_error_);
        }
        return fail(ssl_failure(0, "tls write failed"));
    }
    return {};
}

Result<void> TlsStream::seal_gathered() {
    if (plain_len_ == 0) return {};
    auto r = ssl_write(ConstByteSpan(plain_.get(), plain_len_));
    plain_len_ = 0;
    return r;
}

Result<std::size_t> TlsStream::seal(ConstByteSpan buf, bool more) {
    if (plain_len_ > 0 || (more && buf.size() < kRecord)) {
        if (!plain_) plain_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRecord);
        const std::size_t n = std::min(buf.size(), kRecord - plain_len_);
        std::memcpy(plain_.get() + plain_len_, buf.data(), n);
        plain_len_ += n;
        if (more && plain_len_ < kRecord) return n;
        if (auto r = seal_gathered(); !r) return fail(std::move(r.error()));
        return n;
    }
    // Straight from the caller's buffer; with `more` only whole records, the tail is gathered by
    // the next write.
    std::size_t n = std::min(buf.size(), kMaxWriteChunk);
    if (more) n -= n % kRecord;
    if (auto r = ssl_write(buf.first(n)); !r) return fail(std::move(r.error()));
    return n;
}

Task<Result<std::size_t>> TlsStream::write(ConstByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    const Busy turn(write_busy_);
    // Records left by an abandoned write (or made by the reading side) go first, in order.
    if (auto d = co_await drain_output(); !d) co_return fail(std::move(d.error()));
    if (close_notify_sent_) co_return fail(ErrorKind::BrokenPipe, "tls write after shutdown");
    more_ = false;
    auto taken = seal(buf, false);
    if (!taken) co_return fail(std::move(taken.error()));
    if (auto d = co_await drain_output(); !d) co_return fail(std::move(d.error()));
    co_return *taken;
}

std::optional<Result<std::size_t>> TlsStream::try_write(ConstByteSpan buf, bool more) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (write_busy_ || inner_busy_) return std::nullopt;
    // Earlier ciphertext the stream below refused goes first; while it is held, nothing is taken.
    auto ready = push_ready(more);
    if (!ready) return Result<std::size_t>(fail(std::move(ready.error())));
    if (!*ready) return std::nullopt;
    if (close_notify_sent_)
        return Result<std::size_t>(fail(ErrorKind::BrokenPipe, "tls write after shutdown"));
    more_ = more;
    auto taken = seal(buf, more);
    more_ = false;
    if (!taken) return Result<std::size_t>(fail(std::move(taken.error())));
    // What the stream below refuses now stays for the next write or the flush.
    if (auto r = push_ready(more); !r) return Result<std::size_t>(fail(std::move(r.error())));
    return Result<std::size_t>(*taken);
}

Task<Result<void>> TlsStream::flush() {
    const Busy turn(write_busy_);
    if (auto s = seal_gathered(); !s) co_return s;
    if (auto d = co_await drain_output(); !d) co_return d;
    // The direction goes quiet now: its staging buffers are taken again when bytes flow.
    release_write_buffers();
    const BelowBusy below(*this);
    co_return co_await inner_->flush();
}

Task<Result<void>> TlsStream::shutdown() {
    const Busy turn(write_busy_);
    if (!close_notify_sent_) {
        // Gathered bytes were accepted: they go before the close_notify.
        (void)seal_gathered();
        close_notify_sent_ = true;
        ERR_clear_error();
        // Returns 0 (sent, the peer's not yet seen) in the normal case; a session that already
        // failed sends nothing, and the stream below is closed all the same.
        (void)SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    if (auto d = co_await drain_output(); !d) co_return d;
    release_write_buffers();
    const BelowBusy below(*this);
    co_return co_await inner_->shutdown();
}

}  // namespace vintrel::proxy::tls
