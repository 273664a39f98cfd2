// The VMess outbound: the request header over the transport another layer opened (plain TCP to
// the server, TLS, WebSocket...), then the chunk stream; a UDP flow rides one such connection,
// one chunk per datagram.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/mod.h"
#include "proxy/vmess/stream.h"

namespace vintrel::proxy::vmess {

// What both handlers hold, as configured; checked at every session, so a bad user id or cipher
// fails the session before anything reaches the server.
struct VMessServer {
    std::string address;
    std::uint16_t port = 0;
    std::string uuid;
    std::string security;
};

// Makes the keys and header of one connection for `command`, writes the header to the
// transport and returns the chunk stream over it. Errors: "parse uuid failed: ...",
// "unsupported cipher: ...", "encode request header failed: ...", "new encryptor failed: ...",
// "new decryptor failed: ...", "invalid input" (no stream transport), or the write's own.
Task<Result<std::unique_ptr<VMessStream>>> vmess_connect(
    const VMessServer& server, const SocksAddr& destination, std::uint8_t command,
    std::optional<OutboundTransport> transport,
    const VMessEntropy& entropy = VMessEntropy::system());

class VMessOutboundStreamHandler final : public OutboundStreamHandler {
public:
    explicit VMessOutboundStreamHandler(VMessServer server,
                                        VMessEntropy entropy = VMessEntropy::system())
        : server_(std::move(server)), entropy_(std::move(entropy)) {}

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Tcp, server_.address, server_.port);
    }
    // The client's first bytes are not read here: they go as the first chunk.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    VMessServer server_;
    VMessEntropy entropy_;
};

class VMessOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    explicit VMessOutboundDatagramHandler(VMessServer server,
                                          VMessEntropy entropy = VMessEntropy::system())
        : server_(std::move(server)), entropy_(std::move(entropy)) {}

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Tcp, server_.address, server_.port);
    }
    DatagramTransportKind transport_kind() const override {
        return DatagramTransportKind::OverStream;
    }
    // Every datagram goes to the session's destination, and every reply is reported from it (the
    // send half names it as its fixed destination: the NAT manager opens one connection per
    // destination). The association's chunks carry no padding.
    // send_to refuses a datagram larger than VMESS_MAX_DATAGRAM (kind invalid input) rather than
    // split it; recv_from gives one chunk as one datagram, dropping what the buffer cannot hold.
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

private:
    VMessServer server_;
    VMessEntropy entropy_;
};

}  // namespace vintrel::proxy::vmess
