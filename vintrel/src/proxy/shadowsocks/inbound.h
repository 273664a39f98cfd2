// The server side of shadowsocks: an accepted connection decoded by the AEAD stream with the
// client's target address in front, and the UDP listener's socket wrapped so that each packet is
// opened and each reply sealed.
#pragma once

#include <memory>

#include "proxy/mod.h"
#include "proxy/shadowsocks/datagram.h"
#include "proxy/shadowsocks/salt_filter.h"
#include "proxy/shadowsocks/stream.h"

namespace vintrel::proxy::shadowsocks {

class ShadowsocksInboundStreamHandler final : public InboundStreamHandler {
public:
    // Keeps the derived key, not the password; an unknown method fails every connection.
    // `salts`: the salts accepted so far, shared with the inbound's datagram side.
    ShadowsocksInboundStreamHandler(
        std::string_view method, std::string_view password,
        std::shared_ptr<SaltFilter> salts = std::make_shared<SaltFilter>())
        : key_(ShadowsocksKey::create(method, password)), salts_(std::move(salts)) {}
    // The stream with the session's destination set; errors of the address ("invalid address
    // type", "invalid domain", "early eof") and of the stream layer ("crypto error"), and
    // "repeated salt" for a salt accepted before.
    // A client that fails for any reason (a salt or block cut short, a block that does not open,
    // a repeated salt, a bad address) gets no answer at all, whatever it sent and however it
    // ended: what it sends is read and dropped until it closes or the handshake time
    // (INBOUND_ACCEPT_TIMEOUT) is up, and then the connection is closed in order, as ss-server
    // does. An answer, or a reset, would tell a prober it had found a shadowsocks server. The
    // handle reports the failure at once.
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

private:
    Result<ShadowsocksKey> key_;
    std::shared_ptr<SaltFilter> salts_;
};

class ShadowsocksInboundDatagramHandler final : public InboundDatagramHandler {
public:
    ShadowsocksInboundDatagramHandler(
        std::string_view method, std::string_view password,
        std::shared_ptr<SaltFilter> salts = std::make_shared<SaltFilter>())
        : cipher_(ShadowsocksDatagramCipher::create(method, password)), salts_(std::move(salts)) {}
    // The datagram object over the listener's socket, with no session. A packet whose salt was
    // accepted before is refused like one that does not open ("Decrypt payload failed: repeated
    // salt").
    Task<Result<InboundTransport>> handle(InboundDatagramPtr datagram) const override;

private:
    Result<SharedDatagramCipher> cipher_;
    std::shared_ptr<SaltFilter> salts_;
};

}  // namespace vintrel::proxy::shadowsocks
