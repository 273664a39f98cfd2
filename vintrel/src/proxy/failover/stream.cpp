#include "proxy/failover/attempts.h"

#include "proxy/outbound_setup.h"

namespace vintrel::proxy::failover {

namespace {

constexpr const char* kTarget = "vintrel::proxy::failover::stream";

// One actor's session: its transport dialled as its connect address asks, then its handshake.
// No actor is lent the client's stream.
Task<Result<ProxyStreamPtr>> try_actor(const OutboundHandler& actor, const Session& session,
                                       const common::SharedNameResolver& dns) {
    auto handler = actor.stream();
    if (!handler) co_return fail(std::move(handler.error()));
    auto transport = co_await connect_stream_outbound(session, dns, **handler);
    if (!transport) co_return fail(std::move(transport.error()));
    co_return co_await (*handler)->handle(session, nullptr, std::move(*transport));
}

}  // namespace

Task<Result<ProxyStreamPtr>> FailOverOutboundStreamHandler::handle(const Session& session,
                                                                   ProxyStream*,
                                                                   ProxyStreamPtr) const {
    core_.begin_call();
    const auto& dns = core_.dns();
    detail::Attempt<ProxyStreamPtr> attempt = [&session, &dns](const OutboundHandler& actor) {
        return try_actor(actor, session, dns);
    };

    std::string key;
    if (cache_) {
        key = format_socks_addr(session.destination);
        // The cache lock is held for the look-up only: holding it across the cached actor's dial
        // would make every other session of this handler wait for that dial.
        if (auto hit = cache_->lookup(key); hit && *hit < core_.actors().size()) {
            const auto& actor = *core_.actors()[*hit];
            VLOG_DEBUG(kTarget, "failover handles tcp [{}] to cached [{}]", key, actor.tag());
            // Only the handshake runs under the deadline here. Whatever fails falls through to
            // the schedule, and the entry stays.
            if (auto handler = actor.stream()) {
                if (auto transport = co_await connect_stream_outbound(session, dns, **handler)) {
                    auto stream = co_await common::with_timeout(
                        (*handler)->handle(session, nullptr, std::move(*transport)),
                        core_.fail_timeout(), "deadline has elapsed");
                    if (stream) co_return std::move(*stream);
                }
            }
        }
    }

    auto won = co_await detail::walk_schedule(core_, session, kTarget, attempt);
    if (!won) co_return fail(std::move(won.error()));
    if (*won) {
        auto& w = **won;
        // Remembered only when the first choice failed: next time this destination starts there.
        if (cache_ && w.position > 0) {
            VLOG_TRACE(kTarget, "failover inserts {} -> {} to cache", key,
                       core_.actors()[w.index]->tag());
            cache_->insert(key, w.index);
        }
        co_return std::move(w.value);
    }
    co_return co_await detail::to_last_resort(core_, session, kTarget, "tcp", attempt);
}

}  // namespace vintrel::proxy::failover
