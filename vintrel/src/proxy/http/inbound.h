// The local HTTP proxy inbound: CONNECT tunnels and absolute-URI requests forwarded in origin form.
#pragma once

#include "common/proxy_stream.h"
#include "proxy/chain/handshake_bound.h"
#include "proxy/mod.h"
#include "session.h"

#include <chrono>
#include <memory>

namespace vintrel::proxy::http {

// A head must be whole within this of the connection's start.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};

class HttpInboundStreamHandler final : public InboundStreamHandler {
public:
    // Connections whose head is being read (or refused) by every HTTP inbound of the node.
    static const std::shared_ptr<chain::HandshakeBound>& heads_in_progress();

    explicit HttpInboundStreamHandler(
        std::shared_ptr<chain::HandshakeBound> bound = heads_in_progress(),
        std::chrono::steady_clock::duration head_timeout = kRequestHeadTimeout)
        : bound_(std::move(bound)), head_timeout_(head_timeout) {}

    // Past the bound of heads in progress a connection fails at once ("too many request heads in
    // progress"); a head not whole within the head time fails with "timed out reading the
    // request head".
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

private:
    std::shared_ptr<chain::HandshakeBound> bound_;
    std::chrono::steady_clock::duration head_timeout_;
};

}  // namespace vintrel::proxy::http
