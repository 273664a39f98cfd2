#include "proxy/tls/session_cache.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>

namespace vintrel::proxy::tls {

namespace {

// Past its own timeout or the lifetime the server gave its ticket, a session would only be
// declined; offering it costs the server a lookup and us a wasted extension.
bool expired(const SSL_SESSION* s, std::time_t now) {
    const long age = static_cast<long>(now) - static_cast<long>(SSL_SESSION_get_time(s));
    if (age < 0) return false;  // the clock went back: the server judges it
    if (age >= SSL_SESSION_get_timeout(s)) return true;
    const unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(s);
    return hint != 0 && static_cast<unsigned long>(age) >= hint;
}

// Copies share nothing but their contents; a session's master secret is its identity.
bool same_session(const SSL_SESSION* a, const SSL_SESSION* b) {
    unsigned char ka[SSL_MAX_MASTER_KEY_LENGTH];
    unsigned char kb[SSL_MAX_MASTER_KEY_LENGTH];
    const std::size_t na = SSL_SESSION_get_master_key(a, ka, sizeof ka);
    const std::size_t nb = SSL_SESSION_get_master_key(b, kb, sizeof kb);
    return na > 0 && na == nb && CRYPTO_memcmp(ka, kb, na) == 0;
}

}  // namespace

std::string ClientSessionCache::key(std::string_view server_name, std::uint16_t port) {
    // A server name never holds a space, so the join is unambiguous.
    return fmt::format("{} {}", server_name, port);
}

SslSessionPtr ClientSessionCache::take(const std::string& key) {
    const std::time_t now = std::time(nullptr);
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        if (it->key != key) continue;
        if (expired(it->session.get(), now)) {
            it = entries_.erase(it);
            continue;
        }
        if (it->one_use) {
            SslSessionPtr s = std::move(it->session);
            entries_.erase(it);
            return s;
        }
        // The connection that resumes it may spoil its copy (see the header); ours stays good.
        return SslSessionPtr(SSL_SESSION_dup(it->session.get()));
    }
    return nullptr;
}

void ClientSessionCache::put(const std::string& key, const SSL_SESSION* original) {
    if (!original || SSL_SESSION_is_resumable(original) != 1) return;
    SslSessionPtr session(SSL_SESSION_dup(original));
    if (!session) return;
    const bool one_use = SSL_SESSION_get_protocol_version(session.get()) >= TLS1_3_VERSION;
    const std::lock_guard lock(mutex_);
    if (one_use) {
        // Keep the newest tickets of this key; the oldest are the first to run out.
        const auto same = std::count_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& e) { return e.one_use && e.key == key; });
        if (static_cast<std::size_t>(same) >= kTicketsPerKey) {
            entries_.erase(std::find_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& e) { return e.one_use && e.key == key; }));
        }
    } else {
        // A newer TLS 1.2 session replaces the one we had (a renewed ticket, a new session id).
        std::erase_if(entries_, [&](const Entry& e) { return !e.one_use && e.key == key; });
    }
    if (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(Entry{key, std::move(session), one_use});
}

void ClientSessionCache::forget(const std::string& key, const SSL_SESSION* session) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
        return e.key == key && same_session(e.session.get(), session);
    });
}

std::size_t ClientSessionCache::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace vintrel::proxy::tls
