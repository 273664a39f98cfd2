// The chain inbound: runs its actors one after the other on one accepted connection (TLS, then
// trojan, for example); a sequence that an actor returns passes each of its transports through the
// remaining actors.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/abort_handle.h"

#include "proxy/chain/handshake_bound.h"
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

// What the handshakes of the streams inside a sequence may cost: a client that opens streams
// and sends nothing holds each for a bounded time, and only so many at once.
struct StreamHandshakeLimits {
    // For the remaining actors of each stream, from the moment it arrives; none: no deadline.
    std::optional<std::chrono::steady_clock::duration> deadline;
    // For the first stream to come out, from the moment the sequence is made: a connection that
    // carries no stream through its handshakes is still in its own (the sequence then ends). Only
    // for a sequence of one connection: not for a QUIC endpoint's, which serves many.
    std::optional<std::chrono::steady_clock::duration> first_stream_deadline;
    // Streams in their handshake at once, by client address and over the node (shared by every
    // sequence); more are refused. A QUIC client has at most 100 streams open on a connection,
    // the multiplexer's wire format has no such limit, and neither bounds the connections.
    std::shared_ptr<HandshakeBound> bound = HandshakeBound::node();
    // The deadline of the connection's own handshake, INBOUND_ACCEPT_TIMEOUT, for each stream,
    // and for the first one too when the sequence is one connection's.
    static StreamHandshakeLimits from_options(bool one_connection);
};

// The sequence a chain returns in place of an actor's own: every stream item runs through
// `actors` (the actors after the one that returned `inner`). An item that fails an actor, misses
// the deadline or finds its address's (or the node's) handshakes at the bound is dropped (which
// ends the stream) and the sequence goes on; with no actors the items pass through unchanged.
// Each stream of the inner sequence runs the remaining actors in a task of its own, and the
// streams come out as their handshakes complete: one stream that never finishes its handshake (a
// client that opens a stream and sends nothing) holds up no other. Dropping the sequence stops
// taking streams; handshakes under way end with their streams.
class ChainIncoming final : public IncomingSequence {
public:
    ChainIncoming(IncomingSequencePtr inner, InboundActors actors, StreamHandshakeLimits limits);
    ~ChainIncoming() override;
    Task<std::optional<IncomingItem>> next() override;

private:
    struct Shared;
    static Task<void> take_streams(IncomingSequencePtr inner, std::shared_ptr<Shared> shared);
    static Task<void> finish(std::shared_ptr<Shared> shared, HandshakeBound::Ticket ticket,
                             InboundStreamItem item);

    IncomingSequencePtr inner_;  // until the first next() starts taking its streams
    std::shared_ptr<Shared> shared_;
    std::optional<std::chrono::steady_clock::time_point> first_by_;  // until a stream came out
    common::AbortOnDrop taking_;
    std::optional<CountedHandshake> counted_;
};

}  // namespace vintrel::proxy::chain
