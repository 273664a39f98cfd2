// The multiplexer inbound: its actors (TLS, WebSocket...) handle the accepted connection in
// order, then a MuxAcceptor runs on what they return, and every stream the peer opens comes out
// of the returned sequence as a connection of its own.
#pragma once

#include <memory>
#include <vector>

#include "proxy/amux/session.h"
#include "proxy/mod.h"

namespace vintrel::proxy::amux {

class AMuxInboundStreamHandler final : public InboundStreamHandler {
public:
    explicit AMuxInboundStreamHandler(std::vector<AnyInboundHandler> actors)
        : actors_(std::move(actors)) {}
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

private:
    std::vector<AnyInboundHandler> actors_;
};

// The accepted streams of one multiplexed connection, each with a copy of the connection's
// session whose stream_id is the stream's id. Dropping it drops the acceptor, which closes the
// connection.
class AMuxIncoming final : public IncomingSequence {
public:
    AMuxIncoming(Session session, std::unique_ptr<MuxAcceptor> acceptor)
        : session_(std::move(session)), acceptor_(std::move(acceptor)) {}
    Task<std::optional<IncomingItem>> next() override;

private:
    Session session_;
    std::unique_ptr<MuxAcceptor> acceptor_;
};

}  // namespace vintrel::proxy::amux
