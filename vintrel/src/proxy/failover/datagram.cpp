/*
 * Runs a datagram session over the failover's actors, where an attempt connects the transport that
 * one actor needs and passes it to that actor's handler. The shared steps take the attempt as a
 * callable and decide whom to try. An error from the walk itself ends the call, whereas an empty
 * result sends the session to the last resort.
 */
#include "proxy/failover/attempts.h"

#include "proxy/outbound_setup.h"

namespace vintrel::proxy::failover {

namespace {

constexpr const char* kTarget = "vintrel::proxy::failover::datagram";

// One actor's datagram session: the transport its connect address asks for, then its handle.
Task<Result<OutboundDatagramPtr>> try_actor(const OutboundHandler& actor, const Session& session,
                                            const common::SharedNameResolver& dns) {
    auto handler = actor.datagram();
    if (!handler) co_return fail(std::move(handler.error()));
    auto transport = co_await connect_datagram_outbound(session, dns, **handler);
    if (!transport) co_return fail(std::move(transport.error()));
    co_return co_await (*handler)->handle(session, std::move(*transport));
}

}  // namespace

// The transport argument is left unused, since each attempt connects its own.
Task<Result<OutboundDatagramPtr>> FailOverOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport>) const {
    core_.begin_call();
    const auto& dns = core_.dns();
    // The callable borrows session and dns, so it must not outlive this call; both uses below are
    // awaited here.
    detail::Attempt<OutboundDatagramPtr> attempt = [&session, &dns](const OutboundHandler& actor) {
        return try_actor(actor, session, dns);
    };
    auto won = co_await detail::walk_schedule(core_, session, kTarget, attempt);
    if (!won) co_return fail(std::move(won.error()));
    if (*won) co_return std::move((*won)->value);
    co_return co_await detail::to_last_resort(core_, session, kTarget, "udp", attempt);
}

}  // namespace vintrel::proxy::failover
