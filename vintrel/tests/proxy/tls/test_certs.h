// Throw-away certificates for TLS tests: a CA and leaf certificates it signs, made in memory.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vintrel::test {

struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct TestCert {
    KeyPtr key;
    CertPtr cert;

    std::string cert_pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert.get());
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    }
};

// The key as a PEM text: "pkcs8" (unencrypted), "traditional" (PKCS#1 for RSA, SEC 1 for EC) or
// "encrypted" (PKCS#8 under the password "secret").
inline std::string key_pem(EVP_PKEY* key, const std::string& form = "pkcs8") {
    BIO* b = BIO_new(BIO_s_mem());
    if (form == "pkcs8") {
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else if (form == "traditional") {
        PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        static char pass[] = "secret";
        PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// subject_alt: "DNS:node.test,IP:127.0.0.1"; empty for a CA. The key is EC P-256, or RSA 2048.
inline TestCert make_cert(const std::string& cn, const std::string& subject_alt,
                          const TestCert* issuer, bool is_ca, bool rsa = false) {
    TestCert c;
    c.key.reset(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(c.key != nullptr, "keygen");
    c.cert.reset(X509_new());
    X509* x = c.cert.get();
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
    X509_set_pubkey(x, c.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer_cert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer_cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, signer_cert, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        check(ext != nullptr, "extension");
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (is_ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        if (!subject_alt.empty()) add(NID_subject_alt_name, subject_alt);
    }
    EVP_PKEY* signer_key = issuer ? issuer->key.get() : c.key.get();
    check(X509_sign(x, signer_key, EVP_sha256()) > 0, "sign");
    return c;
}

inline TestCert make_ca(const std::string& cn = "Vintrel Test CA") {
    return make_cert(cn, "", nullptr, true);
}

inline std::string write_temp_file(const std::string& name, const std::string& content) {
    auto dir =
        std::filesystem::temp_directory_path() / ("vintrel-tls-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

// What a test server saw in the client's hello.
struct HelloRecord {
    bool saw_sni = false;
    std::string sni;
    std::vector<std::string> alpn;
};

// A server context presenting `leaf`; `hello` records each client hello it receives.
struct ServerCtx {
    std::shared_ptr<SSL_CTX> ctx;
    std::shared_ptr<HelloRecord> hello = std::make_shared<HelloRecord>();
};

inline ServerCtx make_server_ctx(const TestCert& leaf) {
    ServerCtx s;
    s.ctx.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    check(SSL_CTX_use_certificate(s.ctx.get(), leaf.cert.get()) == 1, "use cert");
    check(SSL_CTX_use_PrivateKey(s.ctx.get(), leaf.key.get()) == 1, "use key");
    // The context keeps its own reference to the record, released with the context.
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<HelloRecord>*>(ptr);
        });
    auto* held = new std::shared_ptr<HelloRecord>(s.hello);
    SSL_CTX_set_ex_data(s.ctx.get(), index, held);
    SSL_CTX_set_client_hello_cb(
        s.ctx.get(),
        [](SSL* ssl, int*, void* arg) -> int {
            auto& rec = **static_cast<std::shared_ptr<HelloRecord>*>(arg);
            const unsigned char* p = nullptr;
            std::size_t len = 0;
            if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5) {
                rec.saw_sni = true;
                std::size_t n = (std::size_t{p[3]} << 8) | p[4];
                rec.sni.assign(reinterpret_cast<const char*>(p + 5), std::min(n, len - 5));
            }
            if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation,
                                          &p, &len) == 1 &&
                len > 2) {
                for (std::size_t i = 2; i < len;) {
                    std::size_t n = p[i];
                    rec.alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1),
                                          std::min(n, len - i - 1));
                    i += 1 + n;
                }
            }
            return SSL_CLIENT_HELLO_SUCCESS;
        },
        held);
    return s;
}

}  // namespace vintrel::test
