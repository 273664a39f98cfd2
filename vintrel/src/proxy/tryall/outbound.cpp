/*
 * Runs one attempt per actor and returns the first success. Each attempt waits for its turn,
 * connects through its actor and runs that actor's own handler over the new transport. The stream
 * and datagram handlers differ only in what they open; both go through `race`, which pairs each
 * result with its actor's index so the winner can be named in the log.
 */
#include "proxy/tryall/outbound.h"

#include "common/log.h"
#include "common/race.h"
#include "proxy/outbound_setup.h"

#include <chrono>
#include <functional>

namespace vintrel::proxy::tryall {

namespace {

// Actor i starts delay_base × i milliseconds in, the product wrapping as a 32-bit value; with a
// base of 0 no timer is made at all.
Task<void> start_delay(std::uint32_t delay_base, std::size_t i) {
    if (delay_base == 0) co_return;
    // With a base of 300, actors 0, 1 and 2 start after 0, 300 and 600 ms. A base of 2147483648
    // wraps to 0 for actor 2.
    const auto ms = static_cast<std::uint32_t>(delay_base * static_cast<std::uint32_t>(i));
    co_await common::sleep_for(std::chrono::milliseconds(ms));
}

// Races the attempts; the winner is logged under `target`, every failure folded into one error.
template <class T, class Attempt>
Task<Result<T>> race(std::size_t n, const Attempt& attempt, const Actors& actors,
                     const Session& session, const char* target) {
    using Won = std::pair<T, std::size_t>;
    std::vector<std::function<Task<Result<Won>>()>> tasks;
    tasks.reserve(n);
    // `attempt` is captured by reference and must outlive the race; `i` is captured by value
    // because the loop changes it.
    for (std::size_t i = 0; i < n; ++i) tasks.push_back([&attempt, i] { return attempt(i); });
    auto won = co_await common::first_success<Won>(std::move(tasks));
    if (!won)
        co_return fail_other("all outbound attempts failed, last error: " + won.error().message);
    // The index that came with the winning object picks the actor whose tag is logged.
    VLOG_DEBUG(target, "tryall handles [{}:{}] to [{}]", network_name(session.network),
               format_socks_addr(session.destination), actors[won->second]->tag());
    co_return std::move(won->first);
}

}  // namespace

Task<Result<std::pair<ProxyStreamPtr, std::size_t>>> TryAllOutboundStreamHandler::attempt(
    const Session& session, std::size_t i) const {
    co_await start_delay(delay_base_, i);
    auto handler = actors_[i]->stream();
    // An actor without a usable stream side loses only its own attempt, and only after its delay
    // has passed.
    if (!handler) co_return fail(std::move(handler.error()));
    auto transport = co_await connect_stream_outbound(session, dns_, **handler);
    if (!transport) co_return fail(std::move(transport.error()));
    // No inbound stream is passed: attempts run side by side, and client bytes read by one would
    // be missing from the others. A trojan actor therefore sends its head without early payload.
    auto stream = co_await (*handler)->handle(session, nullptr, std::move(*transport));
    if (!stream) co_return fail(std::move(stream.error()));
    co_return std::pair{std::move(*stream), i};
}

Task<Result<ProxyStreamPtr>> TryAllOutboundStreamHandler::handle(const Session& session,
                                                                 ProxyStream*,
                                                                 ProxyStreamPtr) const {
    // The lambda and the session reference stay valid because this coroutine awaits the race to
    // its end before returning.
    auto attempt = [this, &session](std::size_t i) { return this->attempt(session, i); };
    co_return co_await race<ProxyStreamPtr>(actors_.size(), attempt, actors_, session,
                                            "vintrel::proxy::tryall::stream");
}

Task<Result<std::pair<OutboundDatagramPtr, std::size_t>>> TryAllOutboundDatagramHandler::attempt(
    const Session& session, std::size_t i) const {
    co_await start_delay(delay_base_, i);
    auto handler = actors_[i]->datagram();
    if (!handler) co_return fail(std::move(handler.error()));
    auto transport = co_await connect_datagram_outbound(session, dns_, **handler);
    if (!transport) co_return fail(std::move(transport.error()));
    // Success means what the actor's handler says it does. A trojan actor writes nothing at this
    // point, so its attempt succeeds as soon as its transport is connected.
    auto datagram = co_await (*handler)->handle(session, std::move(*transport));
    if (!datagram) co_return fail(std::move(datagram.error()));
    co_return std::pair{std::move(*datagram), i};
}

Task<Result<OutboundDatagramPtr>> TryAllOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport>) const {
    // The transport argument is ignored, as each attempt opens its own.
    auto attempt = [this, &session](std::size_t i) { return this->attempt(session, i); };
    co_return co_await race<OutboundDatagramPtr>(actors_.size(), attempt, actors_, session,
                                                 "vintrel::proxy::tryall::datagram");
}

}  // namespace vintrel::proxy::tryall
