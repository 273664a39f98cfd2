#include "proxy/quic/tls_config.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/proxy_stream.h"
#include "common/regular_file.h"

namespace vintrel::proxy::quic {

namespace {

Result<std::string> read_whole(const std::string& path, std::string_view what) {
    // As every file a configuration names is read: a regular file, bounded, never waited on.
    auto text = common::read_regular_file(path);
    if (!text) return fail_other(fmt::format("read {} failed: {}", what, text.error().message));
    // Neither DER (which opens with an ASN.1 sequence) nor PEM with a single block: it would only
    // fail later, without the file's name.
    if ((text->empty() || text->front() != '\x30') &&
        text->find("-----BEGIN ") == std::string::npos)
        return fail(ErrorKind::InvalidInput,
                    fmt::format("no {} found in {}",
                                what == "key" ? "private keys" : "certificates", path));
    return text;
}

bool is_der(const std::string& path) {
    return path.size() > 4 && path.ends_with(".der");
}

// OpenSSL's way of naming a root folder: the subject hash, a dot, a sequence number.
bool is_hashed_name(std::string_view name) {
    const auto dot = name.find('.');
    if (dot != 8 || name.size() == 9) return false;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    return std::all_of(name.begin(), name.begin() + 8, hex) &&
           std::all_of(name.begin() + 9, name.end(), digit);
}

// The roots the TLS outbound trusts, as OpenSSL finds them: its default file and folder, or the
// file SSL_CERT_FILE names and the folders of SSL_CERT_DIR (':' between them), of which OpenSSL
// reads only the certificates under their hashed names. What cannot be read adds nothing, as for
// OpenSSL: a session then fails on an unknown issuer, and says so.
void add_openssl_roots(gnutls_certificate_credentials_t cred) {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (!file) file = X509_get_default_cert_file();
    if (file && *file)
        (void)gnutls_certificate_set_x509_trust_file(cred, file, GNUTLS_X509_FMT_PEM);
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    if (!dirs) dirs = X509_get_default_cert_dir();
    std::string_view rest = dirs ? dirs : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!is_hashed_name(it->path().filename().string())) continue;
            (void)gnutls_certificate_set_x509_trust_file(cred, it->path().c_str(),
                                                         GNUTLS_X509_FMT_PEM);
        }
    }
}

}  // namespace

IoError gnutls_error(std::string_view what, int rv) {
    return IoError::other(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

TlsConfig::~TlsConfig() {
    if (cred_)
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::with_alpn(const std::vector<std::string>& alpn) {
    std::shared_ptr<TlsConfig> c(new TlsConfig);
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
        return fail(gnutls_error("credentials", rv));
    c->cred_ = cred;
    c->alpn_ = alpn;
    return c;
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::client(
    const std::vector<std::string>& alpn, const std::optional<std::string>& ca_path) {
    auto made = with_alpn(alpn);
    if (!made) return fail(std::move(made.error()));
    std::shared_ptr<TlsConfig> c = std::move(*made);
    auto cred = static_cast<gnutls_certificate_credentials_t>(c->cred_);
    if (ca_path) {
        auto text = read_whole(*ca_path, "certificate");
        if (!text) return fail(std::move(text.error()));
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(text->data()),
                         static_cast<unsigned>(text->size())};
        int rv = gnutls_certificate_set_x509_trust_mem(
            cred, &d, is_der(*ca_path) ? GNUTLS_X509_FMT_DER : GNUTLS_X509_FMT_PEM);
        if (rv < 0) return fail(gnutls_error("invalid root certificate in " + *ca_path, rv));
        if (rv == 0) return fail_other("no certificates found in " + *ca_path);
    } else {
        add_openssl_roots(cred);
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
    auto made = with_alpn(alpn);
    if (!made) return fail(std::move(made.error()));
    std::shared_ptr<TlsConfig> c = std::move(*made);
    auto cred = static_cast<gnutls_certificate_credentials_t>(c->cred_);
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

}  // namespace vintrel::proxy::quic
