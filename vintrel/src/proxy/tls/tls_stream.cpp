#include "proxy/tls/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>

namespace vintrel::proxy::tls {

namespace {

// Ciphertext read from the stream below in one go: a full record plus its overhead.
constexpr std::size_t kInputChunk = 16 * 1024 + 512;
// Plaintext taken into one write: a few full records, so bulk data leaves in large writes.
constexpr std::size_t kMaxWriteChunk = 64 * 1024;

}  // namespace

SharedSslCtx share_ssl_ctx(SSL_CTX* ctx) { return SharedSslCtx(ctx, SslCtxFree{}); }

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

Result<std::unique_ptr<TlsStream>> TlsStream::create(SharedSslCtx ctx, Role role, ProxyStreamPtr inner) {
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
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(ctx), std::move(ssl), std::move(inner), rbio, wbio));
}

TlsStream::TlsStream(SharedSslCtx ctx, std::unique_ptr<SSL, SslFree> ssl, ProxyStreamPtr inner, BIO* rbio,
                     BIO* wbio)
    : ctx_(std::move(ctx)), ssl_(std::move(ssl)), inner_(std::move(inner)), rbio_(rbio), wbio_(wbio) {}

TlsStream::~TlsStream() = default;

IoError TlsStream::ssl_failure(int ret, std::string_view what) {
    const int code = SSL_get_error(ssl_.get(), ret);
    unsigned long first = ERR_peek_error();
    const bool eof = (code == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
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

Task<Result<bool>> TlsStream::feed_input() {
    if (inner_eof_) co_return false;
    in_buf_.resize(kInputChunk);
    auto n = co_await inner_->read(in_buf_);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) {
        inner_eof_ = true;
        // From now on an empty input buffer is the end of the stream, which OpenSSL reports.
        BIO_set_mem_eof_return(rbio_, 0);
        co_return false;
    }
    if (BIO_write(rbio_, in_buf_.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
        co_return fail_other(take_openssl_errors("tls input buffer full"));
    }
    co_return true;
}

Task<Result<void>> TlsStream::drain_output() {
    for (;;) {
        if (out_pos_ == out_buf_.size()) {
            out_buf_.clear();
            out_pos_ = 0;
            const std::size_t pending = BIO_ctrl_pending(wbio_);
            if (pending == 0) co_return Result<void>{};
            out_buf_.resize(pending);
            const int got = BIO_read(wbio_, out_buf_.data(), static_cast<int>(pending));
            out_buf_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            continue;
        }
        auto n = co_await inner_->write(ConstByteSpan(out_buf_).subspan(out_pos_));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
        out_pos_ += *n;
    }
}

Task<Result<void>> TlsStream::handshake() {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_.get());
        if (r == 1) co_return co_await drain_output();
        if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
            if (inner_eof_) co_return fail(IoError::unexpected_eof("unexpected eof while reading"));
            if (auto d = co_await drain_output(); !d) co_return d;
            auto f = co_await feed_input();
            if (!f) co_return fail(std::move(f.error()));
            continue;  // at the end of the stream OpenSSL now fails the handshake itself
        }
        IoError err = ssl_failure(r, "tls handshake failed");
        // Best effort: the alert OpenSSL queued tells the peer why.
        (void)co_await drain_output();
        co_return fail(std::move(err));
    }
}

Task<Result<std::size_t>> TlsStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        if (read_closed_) co_return std::size_t{0};
        ERR_clear_error();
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
            co_return n;
        }
        const int code = SSL_get_error(ssl_.get(), r);
        if (code == SSL_ERROR_ZERO_RETURN) {
            read_closed_ = true;
            co_return std::size_t{0};
        }
        if (code == SSL_ERROR_WANT_READ) {
            // OpenSSL reports the end of the stream itself; never spin on it.
            if (inner_eof_) co_return fail(IoError::unexpected_eof("unexpected eof while reading"));
            auto f = co_await feed_input();
            if (!f) co_return fail(std::move(f.error()));
            continue;
        }
        co_return fail(ssl_failure(r, "tls read failed"));
    }
}

Task<Result<std::size_t>> TlsStream::write(ConstByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    // Records left by an abandoned write (or made by the reading side) go first, in order.
    if (auto d = co_await drain_output(); !d) co_return fail(std::move(d.error()));
    if (close_notify_sent_) co_return fail(ErrorKind::BrokenPipe, "tls write after shutdown");
    ERR_clear_error();
    std::size_t taken = 0;
    const std::size_t n = std::min(buf.size(), kMaxWriteChunk);
    if (SSL_write_ex(ssl_.get(), buf.data(), n, &taken) != 1) {
        co_return fail(ssl_failure(0, "tls write failed"));
    }
    if (auto d = co_await drain_output(); !d) co_return fail(std::move(d.error()));
    co_return taken;
}

Task<Result<void>> TlsStream::flush() {
    if (auto d = co_await drain_output(); !d) co_return d;
    co_return co_await inner_->flush();
}

Task<Result<void>> TlsStream::shutdown() {
    if (!close_notify_sent_) {
        close_notify_sent_ = true;
        ERR_clear_error();
        // Returns 0 (sent, the peer's not yet seen) in the normal case; a session that already
        // failed sends nothing, and the stream below is closed all the same.
        (void)SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    if (auto d = co_await drain_output(); !d) co_return d;
    co_return co_await inner_->shutdown();
}

}  // namespace vintrel::proxy::tls
