// The failover outbound: hands each session to the first of its actors that succeeds, in an order
// (the schedule) that a periodic health check rewrites so that the fastest working actors come
// first; a stream session may first try the actor that a per-destination cache names, and a last
// resort takes what no actor could.
//
// The stream and datagram handlers of one outbound share nothing: each has its own schedule, its
// own last activity and its own health-check task (probing over TCP and over UDP).
#pragma once

#include "common/abort_handle.h"
#include "common/resolver.h"
#include "proxy/failover/cache.h"
#include "proxy/mod.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vintrel::proxy::failover {

using Actors = std::vector<AnyOutboundHandler>;
using Clock = std::chrono::steady_clock;

// Round-trip time in whole milliseconds, or a failure mark above every real time: sorting ranks
// working actors by speed, then failed ones by how far their probe got.
using Rtt = unsigned __int128;
constexpr Rtt RTT_CONNECT_FAILED = ~Rtt{0};
constexpr Rtt RTT_TIMED_OUT = ~Rtt{0} - 1;
constexpr Rtt RTT_SEND_FAILED = ~Rtt{0} - 2;
constexpr Rtt RTT_RECEIVE_FAILED = ~Rtt{0} - 3;

struct Measure {
    std::size_t index = 0;
    Rtt rtt = RTT_CONNECT_FAILED;
    friend bool operator==(const Measure&, const Measure&) = default;
};

// The decimal text of an rtt (failure marks in full).
std::string format_rtt(Rtt rtt);
// The sorted results as the trace event shows them, one field a line.
std::string format_measures(const std::vector<Measure>& measures);

// The decoded settings; the constructors apply no defaults of their own.
struct FailOverSettings {
    std::uint32_t fail_timeout = 0;  // seconds
    bool health_check = false;
    std::uint32_t check_interval = 0;  // seconds
    bool failover = false;
    bool fallback_cache = false;
    std::uint32_t cache_size = 0;
    std::uint32_t cache_timeout = 0;         // minutes
    std::uint32_t health_check_timeout = 0;  // seconds
    std::uint32_t health_check_delay = 0;    // milliseconds
    std::uint32_t health_check_active = 0;   // seconds
};

// What the handle calls and the health-check task share.
struct FailOverShared {
    explicit FailOverShared(std::size_t actors);

    std::vector<std::size_t> schedule_copy() const;
    void set_schedule(std::vector<std::size_t> schedule);
    void touch(Clock::time_point now);
    Clock::time_point last_active() const;

private:
    // Each held only for a copy or a store, never across a wait, so a copy sees either the old
    // schedule or the complete new one.
    mutable std::mutex mutex_;
    std::vector<std::size_t> schedule_;
    Clock::time_point last_active_;
};

// The health check as it is built, before its first session starts it.
struct PendingHealthCheck {
    std::mutex mutex;
    std::optional<common::AbortRegistration> registration;
    std::optional<Task<void>> task;
};

// The state and the steps that both handlers have.
class FailOverCore {
public:
    FailOverCore(Actors actors, std::optional<AnyOutboundHandler> last_resort,
                 common::SharedNameResolver dns, std::uint32_t fail_timeout);

    // Stores the call's start as the last activity and starts the health check on the first call.
    void begin_call() const;
    // Builds the health-check task over `network`; returns its abort handle.
    Result<common::AbortHandle> prepare_health_check(const FailOverSettings& s, Network network,
                                                     const boost::asio::any_io_executor& executor);

    const Actors& actors() const { return actors_; }
    const std::optional<AnyOutboundHandler>& last_resort() const { return last_resort_; }
    const common::SharedNameResolver& dns() const { return dns_; }
    Clock::duration fail_timeout() const { return std::chrono::seconds(fail_timeout_); }
    const std::shared_ptr<FailOverShared>& shared() const { return shared_; }

private:
    Actors actors_;
    std::optional<AnyOutboundHandler> last_resort_;
    common::SharedNameResolver dns_;
    std::uint32_t fail_timeout_;
    std::shared_ptr<FailOverShared> shared_;
    std::shared_ptr<PendingHealthCheck> pending_ = std::make_shared<PendingHealthCheck>();
};

class FailOverOutboundStreamHandler final : public OutboundStreamHandler {
public:
    FailOverOutboundStreamHandler(FailOverCore core, std::unique_ptr<FallbackCache> cache)
        : core_(std::move(core)), cache_(std::move(cache)) {}

    // It dials by itself, through each actor.
    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

    const FailOverCore& core() const { return core_; }

private:
    FailOverCore core_;
    std::unique_ptr<FallbackCache> cache_;  // null without the fallback cache
};

class FailOverOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    explicit FailOverOutboundDatagramHandler(FailOverCore core) : core_(std::move(core)) {}

    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    DatagramTransportKind transport_kind() const override {
        return DatagramTransportKind::Undetermined;
    }
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

    const FailOverCore& core() const { return core_; }

private:
    FailOverCore core_;
};

// The core of one side and the abort handle of its health check over `network` (none when it is
// off). A health check needs `executor`, the engine's.
Result<std::pair<FailOverCore, std::vector<common::AbortHandle>>> new_failover_core(
    Actors actors, const FailOverSettings& settings, std::optional<AnyOutboundHandler> last_resort,
    common::SharedNameResolver dns, Network network, const boost::asio::any_io_executor& executor);
// The stream side's cache of the actor that worked per destination; none when it is off.
std::unique_ptr<FallbackCache> new_fallback_cache(const FailOverSettings& settings);

// The handler of one side (`Handler`: the stream or the datagram one), probing over its own
// network, and the abort handle of its health check (none when it is off).
template <class Handler>
Result<std::pair<std::unique_ptr<Handler>, std::vector<common::AbortHandle>>> new_failover_handler(
    Actors actors, const FailOverSettings& settings, std::optional<AnyOutboundHandler> last_resort,
    common::SharedNameResolver dns, const boost::asio::any_io_executor& executor) {
    constexpr bool kStream = std::is_same_v<Handler, FailOverOutboundStreamHandler>;
    auto side = new_failover_core(std::move(actors), settings, std::move(last_resort),
                                  std::move(dns), kStream ? Network::Tcp : Network::Udp, executor);
    if (!side) return fail(std::move(side.error()));
    std::unique_ptr<Handler> handler;
    if constexpr (kStream)
        handler = std::make_unique<Handler>(std::move(side->first), new_fallback_cache(settings));
    else
        handler = std::make_unique<Handler>(std::move(side->first));
    return std::pair{std::move(handler), std::move(side->second)};
}

// ---- The health check and its probes -----------------------------------------------------------

// What one handler's health-check task works with.
struct HealthCheckState {
    std::shared_ptr<FailOverShared> shared;
    Actors actors;
    common::SharedNameResolver dns;
    std::uint32_t check_interval = 0;
    bool failover = false;
    std::optional<AnyOutboundHandler> last_resort;
    std::uint32_t health_check_timeout = 0;
    std::uint32_t health_check_delay = 0;
    std::uint32_t health_check_active = 0;
    Network network = Network::Tcp;
};

// Cycles until aborted: probe every actor, sort, rewrite the schedule, sleep.
Task<void> failover_health_check(HealthCheckState state);
// One cycle (without the sleep).
Task<void> failover_health_check_cycle(const HealthCheckState& state);
// The schedule that one cycle's sorted measures give.
std::vector<std::size_t> schedule_from_measures(const std::vector<Measure>& sorted, bool failover,
                                                bool has_last_resort,
                                                std::uint32_t health_check_timeout);
// Waits `delay`, then probes under `timeout`: an overrun is RTT_TIMED_OUT.
Task<Measure> failover_check_actor(std::size_t index, const OutboundHandler& actor,
                                   std::chrono::milliseconds delay, std::chrono::seconds timeout,
                                   Network network, const common::SharedNameResolver& dns);
// Sends one small request through the actor as a session would and times the first reply.
Task<Measure> failover_probe(std::size_t index, const OutboundHandler& actor, Network network,
                             const common::SharedNameResolver& dns);

// The public targets the probes ask: a web host on port 80 over TCP, a resolver over UDP.
inline constexpr const char* kProbeHost = "www.google.com";
inline constexpr std::uint16_t kProbeHttpPort = 80;
inline constexpr const char* kProbeResolver = "8.8.8.8";

}  // namespace vintrel::proxy::failover
