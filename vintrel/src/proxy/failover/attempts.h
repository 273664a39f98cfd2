// The steps that the stream and the datagram handle share: the schedule walk, each attempt under
// the fail-timeout deadline, and the last resort.
#pragma once

#include "common/log.h"
#include "common/race.h"
#include "proxy/failover/outbound.h"

#include <functional>

namespace vintrel::proxy::failover::detail {

template <class T>
using Attempt = std::function<Task<Result<T>>(const OutboundHandler&)>;

template <class T>
struct Won {
    T value;
    std::size_t position;  // in the schedule
    std::size_t index;     // of the actor
};

// Tries the actors in the order of a copy of the schedule; nothing when every one failed.
template <class T>
Task<Result<std::optional<Won<T>>>> walk_schedule(const FailOverCore& core, const Session& session,
                                                  const char* target, Attempt<T> attempt) {
    const auto schedule = core.shared()->schedule_copy();
    const auto destination = format_socks_addr(session.destination);
    const auto network = network_name(session.network);
    for (std::size_t k = 0; k < schedule.size(); ++k) {
        const std::size_t i = schedule[k];
        if (i >= core.actors().size()) co_return fail_other("invalid actor index");
        const auto& actor = *core.actors()[i];
        VLOG_DEBUG(target, "[{}] handles [{}:{}] to [{}]", actor.tag(), network, destination,
                   actor.tag());
        // One deadline over the dial and the handshake: a dropped attempt closes what it opened.
        auto r = co_await common::with_timeout(attempt(actor), core.fail_timeout(),
                                               "deadline has elapsed");
        if (r) co_return std::optional<Won<T>>{Won<T>{std::move(*r), k, i}};
        VLOG_TRACE(target, "[{}] failed to handle [{}:{}]: {}", actor.tag(), network, destination,
                   r.error().message);
    }
    co_return std::optional<Won<T>>{};
}

// The last resort's turn, without a deadline; "all outbound attempts failed" without one.
template <class T>
Task<Result<T>> to_last_resort(const FailOverCore& core, const Session& session, const char* target,
                               const char* network, const Attempt<T>& attempt) {
    if (!core.last_resort()) co_return fail_other("all outbound attempts failed");
    const auto& last = **core.last_resort();
    VLOG_DEBUG(target, "failover handles {} [{}] to last resort [{}]", network,
               format_socks_addr(session.destination), last.tag());
    co_return co_await attempt(last);
}

}  // namespace vintrel::proxy::failover::detail
