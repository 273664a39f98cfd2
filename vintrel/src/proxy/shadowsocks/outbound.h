// The shadowsocks outbound for streams: the AEAD stream over the connection to the server, whose
// first chunk carries the target address and the client's first bytes when they come quickly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "proxy/mod.h"
#include "proxy/shadowsocks/stream.h"

namespace vintrel::proxy::shadowsocks {

// Capacity for the client's first bytes, and how long the handler waits for them.
inline constexpr std::size_t SHADOWSOCKS_INITIAL_PAYLOAD_MAX = 2048;
inline constexpr std::chrono::milliseconds SHADOWSOCKS_INITIAL_PAYLOAD_WAIT{10};

// "%" and two hex digits become that byte; everything else stays as it is.
Bytes percent_decode(std::string_view text);

class ShadowsocksOutboundStreamHandler final : public OutboundStreamHandler {
public:
    ShadowsocksOutboundStreamHandler(std::string address, std::uint16_t port,
                                     std::string_view method, std::string_view password,
                                     Bytes prefix);

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Tcp, address_, port_);
    }
    // Without a transport: "invalid input".
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
    // The derived key, not the password; an unknown method fails every session instead.
    Result<ShadowsocksKey> key_;
    Bytes prefix_;
};

// The prefix text is percent-decoded and must then be UTF-8 (else that decoding error); with a
// known method it must leave 8 random salt bytes (check_salt_prefix), so a bad configuration
// fails when it is loaded.
Result<std::unique_ptr<ShadowsocksOutboundStreamHandler>> new_shadowsocks_outbound(
    std::string address, std::uint16_t port, std::string_view method, std::string_view password,
    const std::optional<std::string>& prefix);

}  // namespace vintrel::proxy::shadowsocks
