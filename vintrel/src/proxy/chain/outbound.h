// The chain outbound: runs its actors one on top of the other over one connection. The first
// actor that names a server decides what is dialled; layers that never dial become wrappers.
#pragma once

#include "proxy/mod.h"

#include <vector>

namespace vintrel::proxy::chain {

using Actors = std::vector<AnyOutboundHandler>;

// The first connect address from `start` on that is not Chained (stream side first, else the
// datagram side); None when the actors run out.
ConnectAddress first_actor_address(const Actors& actors, std::size_t start);
// The same walk for datagram sessions: an actor with a datagram side gives its datagram address
// only when every actor after `start` carries datagrams over UDP, else its stream address.
ConnectAddress first_datagram_actor_address(const Actors& actors, std::size_t start);
// Every actor from `position` to the end has a datagram side of kind OverUdp (true when none is left).
bool actors_all_over_udp(const Actors& actors, std::size_t position);

class ChainOutboundStreamHandler final : public OutboundStreamHandler {
public:
    explicit ChainOutboundStreamHandler(Actors actors) : actors_(std::move(actors)) {}

    ConnectAddress connect_address() const override { return first_actor_address(actors_, 0); }
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    Actors actors_;
};

class ChainOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    explicit ChainOutboundDatagramHandler(Actors actors) : actors_(std::move(actors)) {}

    ConnectAddress connect_address() const override {
        return first_datagram_actor_address(actors_, 0);
    }
    DatagramTransportKind transport_kind() const override;
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

private:
    Actors actors_;
};

}  // namespace vintrel::proxy::chain
