// The TLS outbound's memory of sessions it may resume: so that every tunnel after the first to a
// node skips the certificate exchange and its checks.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace vintrel::proxy::tls {

struct SslSessionFree {
    void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// One per outbound handler, shared by every session it serves (from any thread). A session is only
// ever offered under the key it was made under: the server name the certificate was checked
// against and the port. The handler's verification settings never change, so they need no part in
// the key. Bounded: when full, the oldest entry goes.
//
// TLS 1.3 tickets are for one use: take hands each out once. A TLS 1.2 session (id or ticket)
// stays and is offered again until the server declines it or sends a newer one.
//
// The cache holds copies that no connection uses: OpenSSL marks a connection's session as not
// resumable when the connection is freed without having sent close_notify, and a tunnel that ends
// by a reset or an abandoned relay says nothing about the session's keys.
class ClientSessionCache {
public:
    static constexpr std::size_t kDefaultCapacity = 256;
    // A TLS 1.3 server sends a few tickets per handshake; a handful per node is plenty to keep
    // many parallel tunnels resuming.
    static constexpr std::size_t kTicketsPerKey = 8;

    explicit ClientSessionCache(std::size_t capacity = kDefaultCapacity)
        : capacity_(capacity > 0 ? capacity : 1) {}

    // Builds the key of a server name and port.
    static std::string key(std::string_view server_name, std::uint16_t port);

    // The newest usable session for key (null when none), the caller's own copy. A one-use ticket
    // leaves the cache.
    SslSessionPtr take(const std::string& key);
    // Keeps a copy of a new session the server gave us under key; not resumable ones are dropped.
    void put(const std::string& key, const SSL_SESSION* session);
    // The server did not resume `session` (a copy of one offered under key): it is no use any more.
    void forget(const std::string& key, const SSL_SESSION* session);

    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        SslSessionPtr session;
        bool one_use;  // a TLS 1.3 ticket
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace vintrel::proxy::tls
