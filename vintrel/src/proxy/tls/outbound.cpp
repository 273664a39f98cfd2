#include "proxy/tls/outbound.h"

#include "common/ip_literal.h"
#include "common/log.h"
#include "proxy/tls/pem.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vintrel::proxy::tls {

namespace {

constexpr const char* kTarget = "vintrel::proxy::tls::outbound";
constexpr const char* kStreamTarget = "vintrel::proxy::tls::outbound::stream";

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};

// Every CERTIFICATE block of the PEM file, in file order; blocks with other labels are skipped,
// and a file without one is refused.
Result<std::unique_ptr<X509_STORE, StoreFree>> load_root_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return fail(std::move(text.error()));
    auto blocks = pem_blocks(*text);
    if (!blocks)
        return fail(ErrorKind::InvalidInput,
                    "malformed pem in " + path + ": " + blocks.error().message);
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return fail_other(take_openssl_errors("cannot allocate a certificate store"));
    std::size_t count = 0;
    for (const auto& b : *blocks) {
        if (b.label != "CERTIFICATE") continue;
        const unsigned char* p = b.der.data();
        std::unique_ptr<X509, X509Free> cert(
            d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
        if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
            return fail_other("invalid root certificate in " + path + ": " + take_openssl_errors());
        }
        ++count;
    }
    // Trusting nothing would fail every handshake through this outbound, long after the
    // configuration was taken: a file with no certificate is no root file.
    if (count == 0) return fail(ErrorKind::InvalidInput, "no certificate in " + path);
    return store;
}

Result<std::string> alpn_wire(const std::vector<std::string>& alpn) {
    std::string wire;
    for (const auto& p : alpn) {
        if (p.empty() || p.size() > 255)
            return fail(ErrorKind::InvalidInput, "invalid alpn protocol name");
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
    }
    return wire;
}

// The system's trust store, read once for the whole process by the first handshake that needs it.
// OpenSSL 3 takes some 80 ms to parse Debian's bundle: read while the outbounds were built, it held
// back the listeners that long for every TLS outbound of the configuration, and kept a copy each.
X509_STORE* system_trust_store() {
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        if (s && X509_STORE_set_default_paths(s) != 1) {
            X509_STORE_free(s);
            s = nullptr;
        }
        ERR_clear_error();
        return s;
    }();
    return store;
}

// What a session's new-session callback needs to file what the server gives it: held in the SSL
// object's extra data, released with it.
struct SessionSlot {
    std::shared_ptr<ClientSessionCache> cache;
    std::string key;
};

int session_slot_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<SessionSlot*>(ptr);
        });
    return index;
}

// Called by OpenSSL with every session the server establishes: at the end of a TLS 1.2 handshake,
// and for each TLS 1.3 ticket, which arrives after the handshake, on a later read. The cache keeps
// a copy of its own (see ClientSessionCache); OpenSSL keeps its reference (return 0).
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, session_slot_index()));
    if (slot) slot->cache->put(slot->key, session);
    return 0;
}

}  // namespace

int accept_any_server_cert(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) {
    return 1;
}

IoError tls_connect_error(const IoError& handshake_error) {
    return IoError::invalid_input("connect tls failed: " + handshake_error.message);
}

bool is_valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
        if (name.empty()) return false;  // "a..b" ends up here through an empty label
    }
    return last.find_first_not_of("0123456789") != std::string_view::npos;
}

Result<std::unique_ptr<TlsOutboundStreamHandler>> new_tls_client_config(
    std::string server_name, const std::vector<std::string>& alpn,
    std::optional<std::string> certificate, bool insecure) {
    // Read the file first: a bad file fails the build even when the outbound is insecure.
    std::unique_ptr<X509_STORE, StoreFree> roots;
    if (certificate) {
        auto store = load_root_file(*certificate);
        if (!store) return fail(std::move(store.error()));
        roots = std::move(*store);
    }
    auto wire = alpn_wire(alpn);
    if (!wire) return fail(std::move(wire.error()));

    ERR_clear_error();
    SharedSslCtx ctx = share_ssl_ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail_other(take_openssl_errors("cannot create tls client config"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    // Without a file of our own the system's store is attached to each session in `handle`.
    const bool system_roots = !roots && !insecure;
    if (roots) SSL_CTX_set_cert_store(ctx.get(), roots.release());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, insecure ? accept_any_server_cert : nullptr);
    if (insecure) {
        VLOG_WARN(kTarget, "tls outbound [{}] accepts any server certificate (insecure)",
                  server_name);
    }
    if (!wire->empty() &&
        SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned>(wire->size())) != 0) {
        return fail_other(take_openssl_errors("cannot set alpn"));
    }
    // Sessions are kept by the handler's own cache, never by OpenSSL's (which would key them by
    // session id only).
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
    ERR_clear_error();
    return std::make_unique<TlsOutboundStreamHandler>(std::move(server_name), std::move(ctx),
                                                      std::make_shared<ClientSessionCache>(),
                                                      system_roots);
}

Task<Result<ProxyStreamPtr>> TlsOutboundStreamHandler::handle(const Session& session,
                                                              ProxyStream* /*inbound*/,
                                                              ProxyStreamPtr transport) const {
    const std::string name =
        server_name_.empty() ? socks_addr_host(session.destination) : server_name_;
    if (!transport) co_return fail_other("invalid tls input");
    VLOG_TRACE(kStreamTarget, "tls connect to server name [{}] with {}", name,
               OpenSSL_version(OPENSSL_VERSION));

    const auto ip = common::parse_ip_literal(name);
    const bool is_ip = ip.has_value();
    if (!is_ip && !is_valid_dns_name(name)) {
        co_return fail(ErrorKind::InvalidInput,
                       "invalid tls server name " + name + ": invalid dns name");
    }

    auto stream = TlsStream::create(tls_config_, TlsStream::Role::Client, std::move(transport));
    if (!stream) co_return fail(std::move(stream.error()));
    SSL* ssl = (*stream)->native_handle();
    ERR_clear_error();
    bool ok;
    if (is_ip) {
        // No server name indication for an address; the certificate must name the address.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip->to_string().c_str()) == 1;
    } else {
        ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
             SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!ok) co_return fail_other(take_openssl_errors("cannot set tls server name"));
    if (system_roots_) {
        X509_STORE* roots = system_trust_store();
        if (!roots || SSL_set1_verify_cert_store(ssl, roots) != 1) {
            co_return fail_other(take_openssl_errors("cannot load the system trust store"));
        }
    }

    // Only a session made under this very name and port is offered: its certificate was checked
    // against that name, and a resumed handshake checks no certificate.
    const std::uint16_t port = socks_addr_port(session.destination);
    const std::string key = ClientSessionCache::key(name, port);
    SslSessionPtr offered = sessions_->take(key);
    if (offered && SSL_set_session(ssl, offered.get()) != 1) {
        ERR_clear_error();
        sessions_->forget(key, offered.get());
        offered.reset();
    }
    auto* slot = new SessionSlot{sessions_, key};
    if (SSL_set_ex_data(ssl, session_slot_index(), slot) != 1) {
        // Without the slot this session's tickets are not kept; the tunnel itself is fine.
        delete slot;
        ERR_clear_error();
    }

    auto h = co_await (*stream)->handshake();
    if (offered) {
        if (h && SSL_session_reused(ssl) == 1) {
            VLOG_DEBUG(kStreamTarget, "tls session resumed with [{}] port {}", name, port);
        } else {
            // Declined (the server forgot it, or restarted with new ticket keys): the handshake
            // was a full one, and the session will not do next time either.
            sessions_->forget(key, offered.get());
            if (h) {
                VLOG_DEBUG(kStreamTarget,
                           "tls session not resumed with [{}] port {}: full handshake", name, port);
            }
        }
    }
    if (!h) co_return fail(tls_connect_error(h.error()));
    co_return ProxyStreamPtr(std::move(*stream));
}

}  // namespace vintrel::proxy::tls
