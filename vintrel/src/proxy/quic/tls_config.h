// The GnuTLS side of QUIC: the credentials and the ALPN list of one side, and which certificate
// and key a node serves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vintrel::proxy::quic {

// GnuTLS credentials and the ALPN list of one side, built once and shared by every connection.
class TlsConfig {
public:
    // Roots: exactly the certificates of `ca_path` (one DER certificate when the name ends in
    // "der", else every PEM block), or without one those OpenSSL would take, as the TLS outbound
    // does (SSL_CERT_FILE and SSL_CERT_DIR included).
    static Result<std::shared_ptr<const TlsConfig>> client(
        const std::vector<std::string>& alpn, const std::optional<std::string>& ca_path);
    // One chain and its key (DER when the file name ends in "der", else PEM).
    static Result<std::shared_ptr<const TlsConfig>> server(const std::string& cert_path,
                                                           const std::string& key_path,
                                                           const std::vector<std::string>& alpn);
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    void* credentials() const { return cred_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    // Server only: the secret its stateless-reset tokens come from, derived from the key file so
    // that a restarted node still resets the connections of its previous run.
    const std::vector<std::uint8_t>& reset_secret() const { return reset_secret_; }

private:
    TlsConfig() = default;
    // Empty credentials and the ALPN list.
    static Result<std::shared_ptr<TlsConfig>> with_alpn(const std::vector<std::string>& alpn);
    void* cred_ = nullptr;  // gnutls_certificate_credentials_t
    std::vector<std::string> alpn_;
    std::vector<std::uint8_t> reset_secret_;
};

// "<what>: <GnuTLS's text for rv>".
IoError gnutls_error(std::string_view what, int rv);

}  // namespace vintrel::proxy::quic
