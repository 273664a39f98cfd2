// A TLS session (client or server) over any ProxyStream, driven through OpenSSL memory BIOs so
// that every byte of I/O goes through our own stream interface and its cancellation rules.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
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

// Concurrency: one task may read while another writes (the relay does exactly that). Records that
// the reading side makes (a key update answer) are handed to the stream below right after the
// read that produced output, unless a write is under way, which then carries them out itself; the
// reading side never waits on the stream below's writing side, so two peers that both stop reading
// cannot lock each other up over such a record.
// A read abandoned while it waits for the stream below loses nothing: decrypted bytes are handed
// out synchronously, and ciphertext is handed to OpenSSL as soon as it arrives.
//
// The fast path: try_read hands out plaintext OpenSSL holds already, or decrypts what the stream
// below gives at once; try_write with `more` gathers plaintext into full records and hands their
// ciphertext down with `more`. The role only decides who starts the handshake; everything after it
// is the same for both.
class TlsStream final : public ProxyStream {
public:
    enum class Role { Client, Server };

    // Creates the session object; the handshake has not started.
    static Result<std::unique_ptr<TlsStream>> create(SharedSslCtx ctx, Role role,
                                                     ProxyStreamPtr inner);
    ~TlsStream() override;

    // For per-session settings before the handshake (server name, host check, ALPN ...).
    SSL* native_handle() { return ssl_.get(); }

    // Runs the handshake to its end. The error text is OpenSSL's reason, with the certificate
    // check's verdict when that is what failed, or the stream's own error.
    Task<Result<void>> handshake();

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;
    Task<Result<void>> flush() override;
    // Sends close_notify once and ends the sending side below; does not wait for the peer's, so
    // the other direction can still be read to its end.
    Task<Result<void>> shutdown() override;
    common::NewTunnel* new_tunnel() override { return inner_->new_tunnel(); }

    // The plaintext of one full record: the unit writes are gathered into.
    static constexpr std::size_t kRecord = 16 * 1024;

private:
    friend struct StreamBio;

    TlsStream(SharedSslCtx ctx, std::unique_ptr<SSL, SslFree> ssl, ProxyStreamPtr inner);

    // OpenSSL's own I/O, through the BIO this stream gives it: reads go straight into its record
    // buffer from the stream below (what an awaited read brought first), and records go straight
    // from its write buffer to the stream below; only what the stream below refuses is kept here.
    // -1 with the BIO's retry flag: the stream below would wait; -1 without: it failed (the error
    // is kept for the caller).
    int bio_read(BIO* bio, ByteSpan into);
    int bio_write(ConstByteSpan record);

    // Decrypts into buf what can be had without waiting. Nothing: the stream below must be waited
    // for.
    std::optional<Result<std::size_t>> read_ready(ByteSpan buf);
    // One awaited read from the stream below, for OpenSSL's next look (after it found nothing).
    Task<Result<void>> feed_input();
    // After a read that produced output: records OpenSSL made meanwhile go down unless a writer
    // is at work (it takes them along).
    void send_read_side_records();

    // Writing side. Encrypts the gathered plaintext and what of buf fits the rule for `more`;
    // returns the count of buf taken.
    Result<std::size_t> seal(ConstByteSpan buf, bool more);
    Result<void> seal_gathered();
    Result<void> ssl_write(ConstByteSpan plain);
    // Hands ciphertext the stream below refused before to it without waiting; true when none is
    // left.
    Result<bool> push_ready(bool more);
    // The same, waiting for the stream below as needed.
    Task<Result<void>> drain_output();
    // Marks the stream below's writing side busy for one awaited call; when it ends, records made
    // meanwhile join out_buf_.
    class BelowBusy;
    void release_write_buffers();
    // Gives OpenSSL's own record buffers back while they hold nothing.
    void release_record_buffers();
    IoError ssl_failure(int ret, std::string_view what);

    SharedSslCtx ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    ProxyStreamPtr inner_;

    // Awaited reads are small: the bytes that end a wait, after which the fast path takes over, so
    // an idle stream holds no large input buffer. wait_buf_[wait_pos_, wait_len_) is still for
    // OpenSSL. The reading side's alone: while its awaited read below fills it (input_busy_),
    // nothing else reads below or from it.
    std::array<std::uint8_t, 512> wait_buf_;
    std::size_t wait_pos_ = 0, wait_len_ = 0;
    bool input_busy_ = false;
    bool inner_eof_ = false;
    bool read_closed_ = false;  // the peer's close_notify arrived
    // What the stream below failed with under OpenSSL's calls, reported by the call's caller.
    std::optional<IoError> input_error_;
    std::optional<IoError> output_error_;

    // Plaintext gathered with `more`, not yet encrypted: plain_[0, plain_len_).
    std::unique_ptr<std::uint8_t[]> plain_;
    std::size_t plain_len_ = 0;
    // The `more` hint for the records of the write under way.
    bool more_ = false;
    // Ciphertext the stream below refused, not yet accepted below: out_buf_[out_pos_, size) is
    // still to be written. Owned by the writing side: while an awaited call below may point into
    // it (inner_busy_), nothing appends to, clears or frees it; records made meanwhile go to
    // out_next_.
    Bytes out_buf_;
    std::size_t out_pos_ = 0;
    // Records made while the stream below's writing side is awaited (the reading side's key update
    // answers and alerts): they follow out_buf_ once that call has ended.
    Bytes out_next_;
    bool write_busy_ = false;  // an awaited write, flush or shutdown is under way
    bool inner_busy_ = false;  // ... and waits on the stream below's writing side right now
    bool close_notify_sent_ = false;
};

}  // namespace vintrel::proxy::tls
