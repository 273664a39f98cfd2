/*
 * Layers the actors of a chain from first to last, handing what one actor returns to the next as
 * its transport. The address helpers look ahead in the list, both to name what the whole chain
 * connects to and to tell each actor which server lies beyond it. A stream session carries one
 * stream through all layers; a datagram session may start on a stream and change to a datagram at
 * the actor where the rest of the chain allows it.
 */
#include "proxy/chain/outbound.h"

namespace vintrel::proxy::chain {

namespace {

// The copy of the session that actor i sees: its destination is the server that the next naming
// actor speaks to, so every layer but the last aims at the hop above it.
Session actor_session(const Session& session, const ConnectAddress& next) {
    // The session's own destination stays when no later actor names a server, as for the last
    // actor, and also when the server's address and port cannot be turned into a destination.
    Session copy = clone_session(session);
    if (next.kind == ConnectAddress::Kind::Server) {
        if (auto addr = socks_addr_from_host_port(next.address, next.port))
            copy.destination = std::move(*addr);
    }
    return copy;
}

}  // namespace

ConnectAddress first_actor_address(const Actors& actors, std::size_t start) {
    for (std::size_t i = start; i < actors.size(); ++i) {
        const auto& a = *actors[i];
        ConnectAddress addr;
        if (auto s = a.stream()) {
            addr = (*s)->connect_address();
        } else if (auto d = a.datagram()) {
            addr = (*d)->connect_address();
        } else {
            continue;
        }
        // Chained means the actor leaves the choice to those after it; any other kind ends the
        // walk, even if it names no server.
        if (addr.kind != ConnectAddress::Kind::Chained) return addr;
    }
    return ConnectAddress::none();
}

bool actors_all_over_udp(const Actors& actors, std::size_t position) {
    for (std::size_t i = position; i < actors.size(); ++i) {
        auto d = actors[i]->datagram();
        if (!d || (*d)->transport_kind() != DatagramTransportKind::OverUdp) return false;
    }
    return true;
}

// With actors A, B, C and start 0, the test covers B and C. If C is not OverUdp, A gives its
// stream address even though it has a datagram side. For the last actor nothing is left to test,
// so its datagram address is used.
ConnectAddress first_datagram_actor_address(const Actors& actors, std::size_t start) {
    // The test looks at the rest after `start`, not after the actor being looked at.
    const bool rest_over_udp = actors_all_over_udp(actors, start + 1);
    for (std::size_t i = start; i < actors.size(); ++i) {
        const auto& a = *actors[i];
        ConnectAddress addr;
        if (auto d = a.datagram()) {
            if (rest_over_udp) {
                addr = (*d)->connect_address();
            } else if (auto s = a.stream()) {
                addr = (*s)->connect_address();
            } else {
                continue;
            }
        } else if (auto s = a.stream()) {
            addr = (*s)->connect_address();
        } else {
            continue;
        }
        if (addr.kind != ConnectAddress::Kind::Chained) return addr;
    }
    return ConnectAddress::none();
}

Task<Result<ProxyStreamPtr>> ChainOutboundStreamHandler::handle(const Session& session,
                                                                ProxyStream* inbound,
                                                                ProxyStreamPtr transport) const {
    ProxyStreamPtr current = std::move(transport);
    for (std::size_t i = 0; i < actors_.size(); ++i) {
        // In a chain of A and B where B names a server, A sees that server as its destination,
        // while B, with nothing after it, sees the session's real one.
        const Session copy = actor_session(session, first_actor_address(actors_, i + 1));
        auto handler = actors_[i]->stream();
        if (!handler) co_return fail(std::move(handler.error()));
        // Only the last actor speaks the session's own protocol, so only it may take the
        // client's first bytes.
        ProxyStream* lent = i + 1 == actors_.size() ? inbound : nullptr;
        auto next = co_await (*handler)->handle(copy, lent, std::move(current));
        if (!next) co_return fail(std::move(next.error()));
        current = std::move(*next);
    }
    // Catches a chain that ends without a stream, such as an empty actor list given no transport.
    if (!current) co_return fail_other("chain tcp invalid input");
    co_return std::move(current);
}

DatagramTransportKind ChainOutboundDatagramHandler::transport_kind() const {
    // Only the first actor touches the transport from outside, so its kind stands for the whole
    // chain.
    if (actors_.empty()) return DatagramTransportKind::Undetermined;
    auto d = actors_.front()->datagram();
    return d ? (*d)->transport_kind() : DatagramTransportKind::Undetermined;
}

Task<Result<OutboundDatagramPtr>> ChainOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport> transport) const {
    // At most one of these is filled at the start; neither is when the first actor has to work
    // without a transport.
    ProxyStreamPtr stream;
    OutboundDatagramPtr datagram;
    if (transport) {
        if (auto* s = std::get_if<ProxyStreamPtr>(&*transport)) {
            stream = std::move(*s);
        } else {
            datagram = std::move(std::get<OutboundDatagramPtr>(*transport));
        }
    }

    // Runs actor i's stream side over the current stream (possibly none).
    auto run_stream_side = [&](const OutboundHandler& actor,
                               const Session& copy) -> Task<Result<void>> {
        auto handler = actor.stream();
        if (!handler) co_return fail(std::move(handler.error()));
        // No client stream exists in a datagram session, hence the null inbound. The result
        // replaces the captured stream, which the next actor then builds on.
        auto next = co_await (*handler)->handle(copy, nullptr, std::move(stream));
        if (!next) co_return fail(std::move(next.error()));
        stream = std::move(*next);
        co_return Result<void>{};
    };

    for (std::size_t i = 0; i < actors_.size(); ++i) {
        const auto& actor = *actors_[i];
        const Session copy = actor_session(session, first_datagram_actor_address(actors_, i + 1));
        auto dgram_handler = actor.datagram();
        if (!dgram_handler) {
            if (auto r = co_await run_stream_side(actor, copy); !r)
                co_return fail(std::move(r.error()));
            continue;
        }
        // What the datagram side runs over: an existing datagram first, else the stream if the
        // later actors are all OverUdp. Otherwise this actor runs its stream side and the change
        // to datagrams waits. With A and B both having datagram sides and B not OverUdp, A yields
        // a stream; B, being last, passes the test and turns that stream into the datagram.
        std::optional<OutboundTransport> below;
        if (datagram) {
            below.emplace(std::move(datagram));
        } else if (actors_all_over_udp(actors_, i + 1)) {
            // Without a stream, below stays empty and the actor is called with no transport.
            if (stream) below.emplace(std::move(stream));
        } else {
            if (auto r = co_await run_stream_side(actor, copy); !r)
                co_return fail(std::move(r.error()));
            continue;
        }
        auto next = co_await (*dgram_handler)->handle(copy, std::move(below));
        if (!next) co_return fail(std::move(next.error()));
        datagram = std::move(*next);
    }
    // Reached with no datagram when every actor ran its stream side, since a bare stream cannot
    // serve a datagram session.
    if (!datagram) co_return fail_other("no datagram");
    co_return std::move(datagram);
}

}  // namespace vintrel::proxy::chain
