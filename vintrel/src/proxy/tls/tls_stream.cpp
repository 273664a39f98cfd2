#include "proxy/tls/tls_stream.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace vintrel::proxy::tls {

namespace {

// Ciphertext read from the stream below in one go: a full record plus its overhead.
constexpr std::size_t kInputChunk = 16 * 1024 + 512;
// Plaintext taken into one write: a few full records, so bulk data leaves in large writes.
constexpr std::size_t kMaxWriteChunk = 64 * 1024;
// A memory BIO keeps the largest buffer it ever held; a drained one larger than this is replaced
// by a fresh one when its direction goes quiet.
constexpr std::size_t kKeptBioBuffer = 4 * 1024;

// Marks the writing side busy for the whole of an awaited write, flush or shutdown, so the reading
// side leaves the stream below to it.
class WriteTurn {
public:
    explicit WriteTurn(bool& busy) : busy_(busy) { busy_ = true; }
    ~WriteTurn() { busy_ = false; }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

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
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        return fail_other(take_openssl_errors("cannot create tls buffers"));
    }
    // An empty input buffer means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl.get(), rbio, wbio);
    if (role == Role::Client) {
        SSL_set_connect_state(ssl.get());
    } else {
        SSL_set_accept_state(ssl.get());
    }
    return std::unique_ptr<TlsStream>(
        new TlsStream(std::move(ctx), std::move(ssl), std::move(inner), rbio, wbio));
}

TlsStream::TlsStream(SharedSslCtx ctx, std::unique_ptr<SSL, SslFree> ssl, ProxyStreamPtr inner,
                     BIO* rbio, BIO* wbio)
    : ctx_(std::move(ctx)),
      ssl_(std::move(ssl)),
      inner_(std::move(inner)),
      rbio_(rbio),
      wbio_(wbio) {}

TlsStream::~TlsStream() = default;

IoError TlsStream::ssl_failure(int ret, std::string_view what) {
    const int code = SSL_get_error(ssl_.get(), ret);
    unsigned long first = ERR_peek_error();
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

std::optional<Result<bool>> TlsStream::feed_ready() {
    if (inner_eof_) return Result<bool>(false);
    if (!in_buf_) in_buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInputChunk);
    auto n = inner_->try_read(ByteSpan(in_buf_.get(), kInputChunk));
    if (!n) {
        // Dry for now: the buffers are taken again when the input streams.
        in_buf_.reset();
        shed_bio(rbio_, true);
        return std::nullopt;
    }
    if (!*n) return Result<bool>(fail(std::move(n->error())));
    if (**n == 0) {
        inner_eof_ = true;
        // From now on an empty input buffer is the end of the stream, which OpenSSL reports.
        BIO_set_mem_eof_return(rbio_, 0);
        return Result<bool>(false);
    }
    if (BIO_write(rbio_, in_buf_.get(), static_cast<int>(**n)) != static_cast<int>(**n)) {
        return Result<bool>(fail_other(take_openssl_errors("tls input buffer full")));
    }
    return Result<bool>(true);
}

Task<Result<bool>> TlsStream::feed_input() {
    auto n = co_await inner_->read(ByteSpan(wait_buf_));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) {
        inner_eof_ = true;
        BIO_set_mem_eof_return(rbio_, 0);
        co_return false;
    }
    if (BIO_write(rbio_, wait_buf_.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
        co_return fail_other(take_openssl_errors("tls input buffer full"));
    }
    co_return true;
}

Result<bool> TlsStream::push_ready(bool more) {
    for (;;) {
        if (out_pos_ == out_buf_.size()) {
            out_buf_.clear();
            out_pos_ = 0;
            const std::size_t pending = BIO_ctrl_pending(wbio_);
            if (pending == 0) return true;
            out_buf_.resize(pending);
            const int got = BIO_read(wbio_, out_buf_.data(), static_cast<int>(pending));
            out_buf_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            continue;
        }
        auto n = inner_->try_write(ConstByteSpan(out_buf_).subspan(out_pos_), more);
        if (!n) return false;
        if (!*n) return fail(std::move(n->error()));
        if (**n == 0) return fail(ErrorKind::WriteZero, "write zero byte into writer");
        out_pos_ += **n;
    }
}

Task<Result<void>> TlsStream::drain_output() {
    for (;;) {
        auto ready = push_ready(false);
        if (!ready) co_return fail(std::move(ready.error()));
        if (*ready) co_return Result<void>{};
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
    if (plain_len_ == 0) plain_.reset();
    shed_bio(wbio_, false);
    release_record_buffers();
}

void TlsStream::release_record_buffers() {
    // OpenSSL takes its record buffers (some 17 KiB each way) again as soon as it needs them; an
    // attempt to read that found no input has just taken the read buffer anew. Only buffers that
    // hold nothing go: the call refuses while a record is partly read or written, and nothing
    // decrypted may be waiting in them.
    if (SSL_has_pending(ssl_.get()) == 0) (void)SSL_free_buffers(ssl_.get());
}

void TlsStream::shed_bio(BIO*& bio, bool read_side) {
    if (BIO_ctrl_pending(bio) != 0) return;
    BUF_MEM* mem = nullptr;
    if (BIO_get_mem_ptr(bio, &mem) != 1 || mem == nullptr || mem->max <= kKeptBioBuffer) return;
    BIO* fresh = BIO_new(BIO_s_mem());
    if (!fresh) {
        ERR_clear_error();
        return;  // the old one serves on
    }
    if (read_side) {
        BIO_set_mem_eof_return(fresh, inner_eof_ ? 0 : -1);
        SSL_set0_rbio(ssl_.get(), fresh);
    } else {
        SSL_set0_wbio(ssl_.get(), fresh);
    }
    bio = fresh;
}

Task<Result<void>> TlsStream::handshake() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_.get());
        if (r == 1) {
            auto d = co_await drain_output();
            release_write_buffers();
            co_return d;
        }
        if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
            if (inner_eof_) co_return fail(IoError::unexpected_eof("unexpected eof while reading"));
            if (auto d = co_await drain_output(); !d) co_return d;
            // Our flight must be on its way before we wait for the answer to it.
            if (auto f = co_await inner_->flush(); !f) co_return f;
            auto f = feed_ready();
            if (!f) f = co_await feed_input();
            if (!*f) co_return fail(std::move(f->error()));
            continue;  // at the end of the stream OpenSSL now fails the handshake itself
        }
        IoError err = ssl_failure(r, "tls handshake failed");
        // Best effort: the alert OpenSSL queued tells the peer why.
        (void)co_await drain_output();
        (void)co_await inner_->flush();
        co_return fail(std::move(err));
    }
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
                    // Whatever stopped us (no more input, close_notify, a broken record) shows
                    // again on the next read; the bytes we have are good.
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
        if (code == SSL_ERROR_WANT_READ) {
            // OpenSSL reports the end of the stream itself; never spin on it.
            if (inner_eof_)
                return Result<std::size_t>(
                    fail(IoError::unexpected_eof("unexpected eof while reading")));
            auto f = feed_ready();
            if (!f) {
                // About to wait: records made while reading (a key update answer) must not wait
                // too.
                send_read_side_records();
                release_record_buffers();
                return std::nullopt;
            }
            if (!*f) return Result<std::size_t>(fail(std::move(f->error())));
            continue;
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
    if (write_busy_ || BIO_ctrl_pending(wbio_) == 0) return;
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
        // At the end of the stream below OpenSSL now reports it on the next round.
    }
}

std::optional<Result<std::size_t>> TlsStream::try_read(ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    return read_ready(buf);
}

Result<void> TlsStream::ssl_write(ConstByteSpan plain) {
    clear_stale_errors();
    std::size_t taken = 0;
    if (SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &taken) != 1 ||
        taken != plain.size()) {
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
    const WriteTurn turn(write_busy_);
    // Records left by an abandoned write (or made by the reading side) go first, in order.
    if (auto d = co_await drain_output(); !d) co_return fail(std::move(d.error()));
    if (close_notify_sent_) co_return fail(ErrorKind::BrokenPipe, "tls write after shutdown");
    auto taken = seal(buf, false);
    if (!taken) co_return fail(std::move(taken.error()));
    if (auto d = co_await drain_output(); !d) co_return fail(std::move(d.error()));
    co_return *taken;
}

std::optional<Result<std::size_t>> TlsStream::try_write(ConstByteSpan buf, bool more) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (write_busy_) return std::nullopt;
    // Earlier ciphertext the stream below refused goes first; while it is held, nothing is taken.
    auto ready = push_ready(more);
    if (!ready) return Result<std::size_t>(fail(std::move(ready.error())));
    if (!*ready) return std::nullopt;
    if (close_notify_sent_)
        return Result<std::size_t>(fail(ErrorKind::BrokenPipe, "tls write after shutdown"));
    auto taken = seal(buf, more);
    if (!taken) return Result<std::size_t>(fail(std::move(taken.error())));
    // What the stream below refuses now stays for the next write or the flush.
    if (auto r = push_ready(more); !r) return Result<std::size_t>(fail(std::move(r.error())));
    return Result<std::size_t>(*taken);
}

Task<Result<void>> TlsStream::flush() {
    const WriteTurn turn(write_busy_);
    if (auto s = seal_gathered(); !s) co_return s;
    if (auto d = co_await drain_output(); !d) co_return d;
    // The direction goes quiet now: its staging buffers are taken again when bytes flow.
    release_write_buffers();
    co_return co_await inner_->flush();
}

Task<Result<void>> TlsStream::shutdown() {
    const WriteTurn turn(write_busy_);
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
    co_return co_await inner_->shutdown();
}

}  // namespace vintrel::proxy::tls
