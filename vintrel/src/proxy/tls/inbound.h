// The TLS server layer of an inbound chain: runs the server handshake on the accepted stream and
// hands on the decrypted stream with the session unchanged.
#pragma once

#include "proxy/mod.h"
#include "proxy/tls/tls_stream.h"

#include <memory>
#include <string>

namespace vintrel::proxy::tls {

class TlsInboundStreamHandler final : public InboundStreamHandler {
public:
    explicit TlsInboundStreamHandler(SharedSslCtx tls_config)
        : tls_config_(std::move(tls_config)) {}

    // tls_accept: a failed handshake is its own error, unchanged.
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

private:
    SharedSslCtx tls_config_;
};

// TLS 1.2 and 1.3, no ALPN, no client authentication; the chain is every CERTIFICATE block of
// `certificate` in file order, the key the first of the PKCS#8 keys, then the EC keys, then the
// RSA keys of `certificate_key`. A key file without any of them fails ("no private key in ...").
Result<std::unique_ptr<TlsInboundStreamHandler>> new_tls_server_config(
    const std::string& certificate, const std::string& certificate_key);

}  // namespace vintrel::proxy::tls
