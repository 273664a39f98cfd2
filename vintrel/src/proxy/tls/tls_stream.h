// A TLS session (client or server) over any ProxyStream, driven through OpenSSL memory BIOs so
// that every byte of I/O goes through our own stream interface and its cancellation rules.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vintrel::proxy::tls {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
// A configured context, shared by a handler and every session it makes; never changed after build.
using SharedSslCtx = std::shared_ptr<SSL_CTX>;
SharedSslCtx share_ssl_ctx(SSL_CTX* ctx);

// Takes every queued OpenSSL error off this thread's queue and joins their reason texts
// ("certificate verify failed: unable to get local issuer certificate" ...). `fallback` when empty.
std::string take_openssl_errors(std::string_view fallback = "unknown tls error");

// Concurrency: one task may read while another writes (the relay does exactly that). Only the
// writing side ever writes to the stream below: records that the reading side makes (a key update
// answer) wait in the session and leave with the next write, flush or shutdown, which TLS allows.
// A read abandoned while it waits for the stream below loses nothing: decrypted bytes are handed
// out synchronously, and ciphertext is handed to OpenSSL as soon as it arrives.
class TlsStream final : public ProxyStream {
public:
    enum class Role { Client, Server };

    // Creates the session object; the handshake has not started.
    static Result<std::unique_ptr<TlsStream>> create(SharedSslCtx ctx, Role role, ProxyStreamPtr inner);
    ~TlsStream() override;

    // For per-session settings before the handshake (server name, host check, ALPN ...).
    SSL* native_handle() { return ssl_.get(); }

    // Runs the handshake to its end. The error text is OpenSSL's reason, with the certificate
    // check's verdict when that is what failed, or the stream's own error.
    Task<Result<void>> handshake();

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<void>> flush() override;
    // Sends close_notify once and ends the sending side below; does not wait for the peer's, so
    // the other direction can still be read to its end.
    Task<Result<void>> shutdown() override;

private:
    TlsStream(SharedSslCtx ctx, std::unique_ptr<SSL, SslFree> ssl, ProxyStreamPtr inner, BIO* rbio, BIO* wbio);

    // Moves what OpenSSL produced into the outgoing buffer and writes it all below.
    Task<Result<void>> drain_output();
    // One read from the stream below into OpenSSL. false: the stream below has ended.
    Task<Result<bool>> feed_input();
    IoError ssl_failure(int ret, std::string_view what);

    SharedSslCtx ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    ProxyStreamPtr inner_;
    BIO* rbio_;  // owned by ssl_
    BIO* wbio_;  // owned by ssl_
    Bytes in_buf_;
    Bytes out_buf_;             // ciphertext taken from OpenSSL, not yet accepted below
    std::size_t out_pos_ = 0;   // out_buf_[out_pos_, size) is still to be written
    bool inner_eof_ = false;
    bool close_notify_sent_ = false;
    bool read_closed_ = false;  // the peer's close_notify arrived
};

}  // namespace vintrel::proxy::tls
