// The TLS client layer of an outbound chain: wraps the stream below in a TLS session.
#pragma once

#include "proxy/mod.h"
#include "proxy/tls/session_cache.h"
#include "proxy/tls/tls_stream.h"

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

namespace vintrel::proxy::tls {

// Resumes sessions: a tunnel after the first to the same server name and port offers the session
// (or TLS 1.3 ticket) that an earlier one received; a server that declines it gets a full
// handshake in the same connection.
class TlsOutboundStreamHandler final : public OutboundStreamHandler {
public:
    // `sessions` must be the cache that `tls_config`'s new-session callback fills (see
    // new_tls_client_config). `system_roots`: verify against the system's trust store, read at
    // the first handshake.
    TlsOutboundStreamHandler(std::string server_name, SharedSslCtx tls_config,
                             std::shared_ptr<ClientSessionCache> sessions,
                             bool system_roots = false)
        : server_name_(std::move(server_name)),
          tls_config_(std::move(tls_config)),
          sessions_(std::move(sessions)),
          system_roots_(system_roots) {}

    // Never dials: it runs over what the layer below it produced.
    ConnectAddress connect_address() const override { return ConnectAddress::chained(); }
    // tls_connect; the inbound stream is not used.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

    const std::string& server_name() const { return server_name_; }
    const ClientSessionCache& sessions() const { return *sessions_; }

private:
    std::string server_name_;
    SharedSslCtx tls_config_;
    std::shared_ptr<ClientSessionCache> sessions_;
    bool system_roots_;
};

// Builds the shared client configuration. Without `certificate` the roots are the system's trust
// store (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR apply), read once per process by
// the first handshake and shared by every outbound; with it, exactly the
// certificates of that PEM file. `insecure` accepts any server certificate.
Result<std::unique_ptr<TlsOutboundStreamHandler>> new_tls_client_config(
    std::string server_name, const std::vector<std::string>& alpn,
    std::optional<std::string> certificate, bool insecure);

// The certificate check of an insecure outbound: every chain is reported as verified. Handshake
// signatures are still checked by OpenSSL.
int accept_any_server_cert(int preverify_ok, X509_STORE_CTX* ctx);

IoError tls_connect_error(const IoError& handshake_error);

// A host name acceptable as a TLS server name: dot-separated labels of letters, digits, '-' and
// '_', 1 to 63 bytes each, no label starting or ending with '-', at most 253 bytes, an optional
// trailing dot, and a last label that is not all digits.
bool is_valid_dns_name(std::string_view name);

}  // namespace vintrel::proxy::tls
