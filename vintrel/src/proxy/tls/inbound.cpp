/*
 * Loads a certificate chain and a private key from PEM files into one OpenSSL server context, then
 * runs server handshakes with it. Everything about the files is checked while the handler is
 * built, so a bad path, block or key pair fails there and not in a session. Each accepted stream
 * then gets its own TLS stream over the shared context.
 */
#include "proxy/tls/inbound.h"

#include "proxy/tls/pem.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace vintrel::proxy::tls {

namespace {

// Drops one reference only, so a certificate that the SSL context also holds outlives its CertPtr.
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A file with no CERTIFICATE block gives an empty chain, not an error; new_tls_server_config
// refuses it.
Result<std::vector<CertPtr>> load_chain(const std::string& path) {
    auto text = read_file(path);
    if (!text) return fail(std::move(text.error()));
    auto blocks = pem_blocks(*text);
    if (!blocks) return fail(ErrorKind::InvalidInput, "invalid cert");
    std::vector<CertPtr> chain;
    for (const auto& b : *blocks) {
        if (b.label != "CERTIFICATE") continue;
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not
        // the block's own.
        const unsigned char* p = b.der.data();
        CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
        if (!cert) return fail(ErrorKind::InvalidInput, "invalid cert: " + take_openssl_errors());
        chain.push_back(std::move(cert));
    }
    return chain;
}

// The server's key: PKCS#8 keys come first, then EC keys, then RSA keys, each kind in file order.
Result<KeyPtr> load_key(const std::string& path) {
    auto text = read_file(path);
    if (!text) return fail(std::move(text.error()));
    auto blocks = pem_blocks(*text);
    if (!blocks) return fail(ErrorKind::InvalidInput, "invalid key");
    struct Kind {
        const char* label;
        int type;  // EVP_PKEY_NONE: PKCS#8, which names its own algorithm
    };
    // The outer loop runs over kinds, so kind outranks position: in a file with an RSA PRIVATE KEY
    // block followed by a PRIVATE KEY block, the second is used. Labels must match exactly, so an
    // ENCRYPTED PRIVATE KEY block is passed over.
    for (const Kind kind : {Kind{"PRIVATE KEY", EVP_PKEY_NONE}, Kind{"EC PRIVATE KEY", EVP_PKEY_EC},
                            Kind{"RSA PRIVATE KEY", EVP_PKEY_RSA}}) {
        for (const auto& b : *blocks) {
            if (b.label != kind.label) continue;
            const unsigned char* p = b.der.data();
            const long len = static_cast<long>(b.der.size());
            KeyPtr key(kind.type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, len)
                                                  : d2i_PrivateKey(kind.type, nullptr, &p, len));
            // The first block of a matching kind decides: if it does not parse, the load fails
            // without trying later blocks.
            if (!key) return fail(ErrorKind::InvalidInput, "invalid key: " + take_openssl_errors());
            return key;
        }
    }
    return fail(ErrorKind::InvalidInput, "no private key in " + path);
}

}  // namespace

Result<std::unique_ptr<TlsInboundStreamHandler>> new_tls_server_config(
    const std::string& certificate, const std::string& certificate_key) {
    auto chain = load_chain(certificate);
    if (!chain) return fail(std::move(chain.error()));
    auto key = load_key(certificate_key);
    if (!key) return fail(std::move(key.error()));
    // Checked after the key is loaded, so an unusable key file is reported ahead of an empty
    // chain. The chain must hold an entry before its first element is used below.
    if (chain->empty()) return fail(ErrorKind::InvalidInput, "no certificate in " + certificate);

    // OpenSSL's error queue belongs to the thread and outlasts calls; emptying it keeps older
    // errors out of the messages built below.
    ERR_clear_error();
    SharedSslCtx ctx = share_ssl_ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return fail_other(take_openssl_errors("cannot create tls server config"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    auto refused = [] {
        return fail(ErrorKind::InvalidInput,
                    "certificate or key refused: " + take_openssl_errors());
    };
    // The first block in the file has to be the server's own certificate; the rest are sent after
    // it as the chain.
    if (SSL_CTX_use_certificate(ctx.get(), (*chain)[0].get()) != 1) return refused();
    for (std::size_t i = 1; i < chain->size(); ++i) {
        // The add1 form takes its own reference, leaving the CertPtr to free its own.
        if (SSL_CTX_add1_chain_cert(ctx.get(), (*chain)[i].get()) != 1) return refused();
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1) return refused();
    // Confirms that the key belongs to the certificate, so a mismatched pair fails the build
    // instead of each handshake.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) return refused();
    ERR_clear_error();
    return std::make_unique<TlsInboundStreamHandler>(std::move(ctx));
}

// Session and stream are taken by value, so they live in the coroutine's frame while the handshake
// is suspended.
Task<Result<InboundTransport>> TlsInboundStreamHandler::handle(Session session,
                                                               ProxyStreamPtr stream) const {
    auto tls = TlsStream::create(tls_config_, TlsStream::Role::Server, std::move(stream));
    if (!tls) co_return fail(std::move(tls.error()));
    if (auto h = co_await (*tls)->handshake(); !h) co_return fail(std::move(h.error()));
    co_return InboundTransport{
        InboundStreamItem{ProxyStreamPtr(std::move(*tls)), std::move(session)}};
}

}  // namespace vintrel::proxy::tls
