// The chain inbound: runs its actors one after the other on one accepted connection (TLS, then
// trojan, for example); a sequence that an actor returns passes each of its transports through the
// remaining actors.
#pragma once

#include <memory>
#include <vector>

#include "common/abort_handle.h"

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
// Each stream of the inner sequence runs the remaining actors in a task of its own, and the
// streams come out as their handshakes complete: one stream that never finishes its handshake (a
// client that opens a stream and sends nothing) holds up no other. Dropping the sequence stops
// taking streams; handshakes under way end with their streams.
class ChainIncoming final : public IncomingSequence {
  public:
    ChainIncoming(IncomingSequencePtr inner, InboundActors actors);
    ~ChainIncoming() override;
    Task<std::optional<IncomingItem>> next() override;

  private:
    struct Shared;
    static Task<void> take_streams(IncomingSequencePtr inner, std::shared_ptr<Shared> shared);
    static Task<void> finish(std::shared_ptr<Shared> shared, InboundStreamItem item);

    IncomingSequencePtr inner_;  // until the first next() starts taking its streams
    std::shared_ptr<Shared> shared_;
    common::AbortOnDrop taking_;
};

}  // namespace vintrel::proxy::chain
