// The QUIC inbound layer: the listener's UDP socket becomes a QUIC server, and every stream a
// client opens becomes one stream session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxy/mod.h"
#include "proxy/quic/endpoint.h"

namespace vintrel::proxy::quic {

class QuicInboundDatagramHandler final : public InboundDatagramHandler {
public:
    explicit QuicInboundDatagramHandler(std::shared_ptr<const TlsConfig> tls)
        : tls_(std::move(tls)) {}
    // quic_inbound_datagram_handle: starts the server and answers Incoming at once.
    Task<Result<InboundTransport>> handle(InboundDatagramPtr datagram) const override;

private:
    std::shared_ptr<const TlsConfig> tls_;
};

Result<std::unique_ptr<QuicInboundDatagramHandler>> new_quic_server_config(
    const std::string& certificate, const std::string& certificate_key,
    const std::vector<std::string>& alpn);

}  // namespace vintrel::proxy::quic
