// The trojan outbound: a request head inside the stream below (normally TLS), then plain payload;
// UDP datagrams ride the same kind of stream as length-prefixed frames.
#pragma once

#include "proxy/mod.h"
#include "proxy/trojan/protocol.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace vintrel::proxy::trojan {

// Capacity for the client's first bytes, and how long the stream handler waits for them.
inline constexpr std::size_t TROJAN_INITIAL_PAYLOAD_MAX = 2048;
inline constexpr std::chrono::milliseconds TROJAN_INITIAL_PAYLOAD_WAIT{10};

// What both handlers hold. Only the password's key is kept, never the password itself.
struct TrojanServer {
    std::string address;
    std::uint16_t port = 0;
    std::string key;

    static TrojanServer from_settings(std::string address, std::uint32_t port,
                                      std::string_view password) {
        return {std::move(address), static_cast<std::uint16_t>(port & 0xFFFF),
                trojan_password_key(password)};
    }
};

class TrojanOutboundStreamHandler final : public OutboundStreamHandler {
public:
    explicit TrojanOutboundStreamHandler(TrojanServer server) : server_(std::move(server)) {}

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Tcp, server_.address, server_.port);
    }
    // Writes the head, with the client's first bytes when they come within 10 ms, and returns the
    // transport itself.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    TrojanServer server_;
};

class TrojanOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    explicit TrojanOutboundDatagramHandler(TrojanServer server) : server_(std::move(server)) {}

    // Datagrams ride a TCP connection to the server too.
    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Tcp, server_.address, server_.port);
    }
    DatagramTransportKind transport_kind() const override {
        return DatagramTransportKind::OverStream;
    }
    // Only a stream transport is accepted; the head waits for the first datagram.
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

private:
    TrojanServer server_;
};

}  // namespace vintrel::proxy::trojan
