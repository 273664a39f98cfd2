/*
 * Probes the failover's actors in the background and turns the measured times into the order in
 * which sessions try them. A cycle checks how long the failover has been idle, probes all actors
 * in parallel, sorts the measures and publishes a schedule through the shared state. The schedule
 * walk copies that schedule when it starts, so a new one affects later sessions and not a walk
 * under way. An endless loop repeats the cycle with a pause after each.
 */
#include "proxy/failover/outbound.h"

#include "common/log.h"
#include "common/race.h"
#include "common/random.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vintrel::proxy::failover {

namespace {

constexpr const char* kTarget = "vintrel::proxy::failover";

}  // namespace

// Collects the decimal digits lowest first and then reverses them: 120 is gathered as "021". Zero
// is answered up front because the loop would leave an empty string.
std::string format_rtt(Rtt rtt) {
    if (rtt == 0) return "0";
    std::string digits;
    while (rtt > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(rtt % 10)));
        rtt /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::string format_measures(const std::vector<Measure>& measures) {
    std::string out = "[\n";
    for (const auto& m : measures) {
        out += "    Measure(\n";
        out += "        " + std::to_string(m.index) + ",\n";
        out += "        " + format_rtt(m.rtt) + ",\n";
        out += "    ),\n";
    }
    out += "]";
    return out;
}

// Expects the measures fastest first, since their order is copied as it stands. Indices 2 and 0
// with times 80 and 200 give {2, 0} with failover on and {2} with it off. An empty schedule makes
// the walk try nobody, which takes the session straight to the last resort.
std::vector<std::size_t> schedule_from_measures(const std::vector<Measure>& sorted, bool failover,
                                                bool has_last_resort,
                                                std::uint32_t health_check_timeout) {
    // A timeout of 4 seconds gives a limit of 4000. The cast comes before the multiplication so
    // that the product is computed as Rtt.
    const Rtt limit = static_cast<Rtt>(health_check_timeout) * 1000;
    // With somewhere else to go, actors that all missed the probe's time are not worth a try.
    if (has_last_resort &&
        std::all_of(sorted.begin(), sorted.end(), [&](const Measure& m) { return m.rtt >= limit; }))
        return {};
    // From here on, actors over the limit are kept: either another one was in time, and they sort
    // behind it, or there is no last resort to turn to.
    std::vector<std::size_t> schedule;
    for (const auto& m : sorted) {
        schedule.push_back(m.index);
        if (!failover) break;
    }
    return schedule;
}

Task<Measure> failover_check_actor(std::size_t index, const OutboundHandler& actor,
                                   std::chrono::milliseconds delay, std::chrono::seconds timeout,
                                   Network network, const common::SharedNameResolver& dns) {
    // The delay is spent outside the deadline, so a probe that starts late still has its full
    // timeout.
    if (delay.count() > 0) co_await common::sleep_for(delay);
    VLOG_DEBUG(kTarget, "health checking [{}] ({}) index ({})", actor.tag(), network_name(network),
               index);
    // The lambda captures nothing and takes its inputs as parameters, so the coroutine does not
    // depend on the lambda object. The reference parameters must still outlive the probe.
    auto probe = [](std::size_t i, const OutboundHandler& a, Network n,
                    const common::SharedNameResolver& d) -> Task<Result<Measure>> {
        co_return co_await failover_probe(i, a, n, d);
    };
    auto r = co_await common::with_timeout(probe(index, actor, network, dns), timeout,
                                           "deadline has elapsed");
    // The deadline and an error from the probe itself are treated alike; the index is kept so that
    // the actor can be found again after sorting.
    if (!r) co_return Measure{index, RTT_TIMED_OUT};
    co_return *r;
}

Task<void> failover_health_check_cycle(const HealthCheckState& state) {
    namespace asio = boost::asio;
    // Clamped at zero, because a session may record activity after the clock was read, which would
    // make the difference negative.
    const auto idle = std::max<Clock::duration>(Clock::now() - state.shared->last_active(),
                                                Clock::duration::zero());
    const auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    // With health_check_active at 300, an idle time of 299 s still probes and 300 s does not. A
    // skipped cycle leaves the previous schedule in place.
    if (idle_s >= static_cast<std::int64_t>(state.health_check_active)) {
        VLOG_DEBUG(kTarget, "skip health check as no activities in {}s", idle_s);
        co_return;
    }

    // A fresh generator each cycle spreads the probes' starts over the delay bound.
    auto gen = common::os_seeded_generator();
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<Measure>>(), asio::deferred));
    // The operations are deferred: none runs until the group starts them all. They borrow from
    // state, which is why the cycle waits for every one before going on.
    std::vector<Op> checks;
    for (std::size_t i = 0; i < state.actors.size(); ++i) {
        const auto delay =
            std::chrono::milliseconds(common::uniform_between(gen, 0, state.health_check_delay));
        checks.push_back(
            asio::co_spawn(ex,
                           failover_check_actor(i, *state.actors[i], delay,
                                                std::chrono::seconds(state.health_check_timeout),
                                                state.network, state.dns),
                           asio::deferred));
    }
    std::vector<Measure> measures(state.actors.size());
    if (!checks.empty()) {
        auto [order, errors, results] =
            co_await asio::experimental::make_parallel_group(std::move(checks))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        // The results stand in the order the checks were added, not the order they finished, so i
        // is also the actor's index.
        for (std::size_t i = 0; i < results.size(); ++i) {
            // A check that threw (it cannot, short of cancellation) counts as unreachable.
            measures[i] = errors[i] ? Measure{i, RTT_CONNECT_FAILED} : results[i];
        }
    }

    // A stable sort keeps actors with equal times in index order, so two that both timed out do
    // not trade places between cycles.
    std::stable_sort(measures.begin(), measures.end(),
                     [](const Measure& a, const Measure& b) { return a.rtt < b.rtt; });
    VLOG_TRACE(kTarget, "sorted health check results:\n{}", format_measures(measures));
    std::string priority;
    for (const auto& m : measures) {
        if (!priority.empty()) priority += " > ";
        priority += state.actors[m.index]->tag() + "(" + format_rtt(m.rtt) + ")";
    }
    VLOG_DEBUG(kTarget, "priority after health check: {}", priority);

    auto schedule = schedule_from_measures(measures, state.failover, state.last_resort.has_value(),
                                           state.health_check_timeout);
    for (auto i : schedule) VLOG_TRACE(kTarget, "put {} in schedule", i);
    state.shared->set_schedule(std::move(schedule));
}

// The state is taken by value so that this coroutine owns what the cycles and their probes refer
// to.
Task<void> failover_health_check(HealthCheckState state) {
    // No exit of its own: only its abort handle ends it.
    for (;;) {
        // Cycles cannot overlap, and the interval runs from the end of one to the start of the
        // next: 5 s of probing with an interval of 300 makes them start about 305 s apart.
        co_await failover_health_check_cycle(state);
        co_await common::sleep_for(std::chrono::seconds(state.check_interval));
    }
}

}  // namespace vintrel::proxy::failover
