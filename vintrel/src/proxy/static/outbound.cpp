/*
 * Hands each session to one actor of a fixed list. The factory turns a method name into a mode and
 * a starting index; from then on the handlers only peek at the current actor when asked for a
 * connect address or transport kind, and pick it, moving the index, when they handle a session.
 * The address therefore has to be asked for before the handle call it belongs to.
 */
#include "proxy/static/outbound.h"

#include "common/random.h"

namespace vintrel::proxy::static_ {

const OutboundHandler& StaticPicker::pick() const {
    const std::size_t i = index_.load(std::memory_order_relaxed);
    switch (mode_) {
        case StaticMode::RoundRobin:
            // Wraps before storing, so the index stays below the actor count: with three actors, 2
            // is followed by 0.
            index_.store(i + 1 >= actors_.size() ? 0 : i + 1, std::memory_order_relaxed);
            break;
        case StaticMode::Random:
            // Drawn now for the next call, so connect_address names the actor that call takes.
            index_.store(common::fresh_uniform_index(actors_.size()), std::memory_order_relaxed);
            break;
        // The index keeps the value drawn in new_static_handler, so one actor serves every
        // session.
        case StaticMode::RandomOnce: break;
    }
    return *actors_[i];
}

Result<StaticPicker> new_static_handler(Actors actors, std::string_view method) {
    StaticMode mode;
    if (method == "rr") {
        mode = StaticMode::RoundRobin;
    } else if (method == "random-once") {
        mode = StaticMode::RandomOnce;
    } else if (method == "random") {
        mode = StaticMode::Random;
    } else {
        return fail_other("unknown method");
    }
    // Nothing to pick from: refused here rather than failing every session later.
    if (actors.empty()) return fail_other("no actors");
    // The random modes need their first draw here, because pick uses the stored index before it
    // draws another.
    const std::size_t index =
        mode == StaticMode::RoundRobin ? 0 : common::fresh_uniform_index(actors.size());
    return StaticPicker(std::move(actors), mode, index);
}

ConnectAddress StaticOutboundStreamHandler::connect_address() const {
    const auto& actor = picker_.peek();
    // Peeking leaves the index alone, so asking twice uses up no turn. The datagram side is asked
    // only when the actor has no stream side.
    if (auto s = actor.stream()) return (*s)->connect_address();
    if (auto d = actor.datagram()) return (*d)->connect_address();
    return ConnectAddress::none();
}

Task<Result<ProxyStreamPtr>> StaticOutboundStreamHandler::handle(const Session& session,
                                                                 ProxyStream* inbound,
                                                                 ProxyStreamPtr transport) const {
    // The pick moves the index before the actor's stream side is known to exist: an actor without
    // one still uses up its turn, and its error ends the session without trying the next actor.
    auto handler = picker_.pick().stream();
    if (!handler) co_return fail(std::move(handler.error()));
    co_return co_await (*handler)->handle(session, inbound, std::move(transport));
}

ConnectAddress StaticOutboundDatagramHandler::connect_address() const {
    const auto& actor = picker_.peek();
    if (auto d = actor.datagram()) return (*d)->connect_address();
    if (auto s = actor.stream()) return (*s)->connect_address();
    return ConnectAddress::none();
}

DatagramTransportKind StaticOutboundDatagramHandler::transport_kind() const {
    auto d = picker_.peek().datagram();
    return d ? (*d)->transport_kind() : DatagramTransportKind::Undetermined;
}

Task<Result<OutboundDatagramPtr>> StaticOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport> transport) const {
    auto handler = picker_.pick().datagram();
    if (!handler) co_return fail(std::move(handler.error()));
    co_return co_await (*handler)->handle(session, std::move(transport));
}

}  // namespace vintrel::proxy::static_
