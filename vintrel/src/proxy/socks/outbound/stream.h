// The stream side of the SOCKS5 outbound: CONNECT through a remote SOCKS5 server over the TCP
// connection that the dial layer opens to it.
#pragma once

#include "proxy/mod.h"

#include <cstdint>
#include <string>

namespace vintrel::proxy::socks::outbound {

class SocksOutboundStreamHandler final : public OutboundStreamHandler {
public:
    SocksOutboundStreamHandler(std::string address, std::uint16_t port, std::string username,
                               std::string password)
        : address_(std::move(address)),
          port_(port),
          username_(std::move(username)),
          password_(std::move(password)) {}

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Tcp, address_, port_);
    }
    // Credentials are offered only with a non-empty user name; a password alone is never sent.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
    std::string username_;
    std::string password_;
};

}  // namespace vintrel::proxy::socks::outbound
