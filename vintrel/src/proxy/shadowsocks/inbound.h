// The server side of shadowsocks: an accepted connection decoded by the AEAD stream with the
// client's target address in front, and the UDP listener's socket wrapped so that each packet is
// opened and each reply sealed.
#pragma once

#include "proxy/mod.h"
#include "proxy/shadowsocks/datagram.h"
#include "proxy/shadowsocks/stream.h"

namespace vintrel::proxy::shadowsocks {

class ShadowsocksInboundStreamHandler final : public InboundStreamHandler {
  public:
    // Keeps the derived key, not the password; an unknown method fails every connection.
    ShadowsocksInboundStreamHandler(std::string_view method, std::string_view password)
        : key_(ShadowsocksKey::create(method, password)) {}
    // The stream with the session's destination set; errors of the address ("invalid address
    // type", "invalid domain", "early eof") and of the stream layer ("crypto error").
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

  private:
    Result<ShadowsocksKey> key_;
};

class ShadowsocksInboundDatagramHandler final : public InboundDatagramHandler {
  public:
    ShadowsocksInboundDatagramHandler(std::string_view method, std::string_view password)
        : cipher_(ShadowsocksDatagramCipher::create(method, password)) {}
    // The datagram object over the listener's socket, with no session.
    Task<Result<InboundTransport>> handle(InboundDatagramPtr datagram) const override;

  private:
    Result<SharedDatagramCipher> cipher_;
};

}  // namespace vintrel::proxy::shadowsocks
