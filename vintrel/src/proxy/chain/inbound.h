// The chain inbound: runs its actors one after the other on one accepted connection (TLS, then
// trojan, for example); a sequence that an actor returns passes each of its transports through the
// remaining actors.
#pragma once

#include <vector>

#include "proxy/mod.h"

namespace vintrel::proxy::chain {

using InboundActors = std::vector<AnyInboundHandler>;

class ChainInboundStreamHandler final : public InboundStreamHandler {
  public:
    explicit ChainInboundStreamHandler(InboundActors actors) : actors_(std::move(actors)) {}
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

  private:
    InboundActors actors_;
};

class ChainInboundDatagramHandler final : public InboundDatagramHandler {
  public:
    explicit ChainInboundDatagramHandler(InboundActors actors) : actors_(std::move(actors)) {}
    Task<Result<InboundTransport>> handle(InboundDatagramPtr datagram) const override;

  private:
    InboundActors actors_;
};

// The sequence a chain returns in place of an actor's own: every stream item runs through
// `actors` (the actors after the one that returned `inner`), one item at a time in arrival order.
// An item that fails an actor is dropped and the sequence goes on; with no actors the items pass
// through unchanged.
class ChainIncoming final : public IncomingSequence {
  public:
    ChainIncoming(IncomingSequencePtr inner, InboundActors actors)
        : inner_(std::move(inner)), actors_(std::move(actors)) {}
    Task<std::optional<IncomingItem>> next() override;

  private:
    IncomingSequencePtr inner_;
    InboundActors actors_;
    bool ended_ = false;
};

}  // namespace vintrel::proxy::chain
