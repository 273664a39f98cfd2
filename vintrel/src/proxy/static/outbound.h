// The static outbound: hands each session to exactly one of its actors, picked by a fixed method
// (round robin, one draw for the handler's life, or a fresh draw per session), and adds nothing.
#pragma once

#include "proxy/mod.h"

#include <atomic>
#include <cstddef>
#include <string_view>
#include <vector>

// `static` is a keyword, so the folder's namespace carries a trailing underscore.
namespace vintrel::proxy::static_ {

using Actors = std::vector<AnyOutboundHandler>;

enum class StaticMode : std::uint8_t { Random, RandomOnce, RoundRobin };

// The state both sides share in shape; each side has its own.
class StaticPicker {
public:
    StaticPicker(Actors actors, StaticMode mode, std::size_t index)
        : actors_(std::move(actors)), mode_(mode), index_(index) {}
    StaticPicker(StaticPicker&& o) noexcept
        : actors_(std::move(o.actors_)),
          mode_(o.mode_),
          index_(o.index_.load(std::memory_order_relaxed)) {}

    // The actor the next pick takes.
    const OutboundHandler& peek() const { return *actors_[index_.load(std::memory_order_relaxed)]; }
    // Takes the actor at the index and moves the index on as the mode says. The read and the store
    // are two steps: between a session's connect address and its handle another session may move
    // the index, and then the transport dialled for one actor goes to another.
    const OutboundHandler& pick() const;
    std::size_t index() const { return index_.load(std::memory_order_relaxed); }

private:
    Actors actors_;
    StaticMode mode_;
    mutable std::atomic<std::size_t> index_;
};

// "rr", "random-once" or "random", compared exactly; else "unknown method". No actors: "no actors".
Result<StaticPicker> new_static_handler(Actors actors, std::string_view method);

class StaticOutboundStreamHandler final : public OutboundStreamHandler {
public:
    explicit StaticOutboundStreamHandler(StaticPicker picker) : picker_(std::move(picker)) {}
    ConnectAddress connect_address() const override;
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;
    std::size_t index() const { return picker_.index(); }

private:
    StaticPicker picker_;
};

class StaticOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    explicit StaticOutboundDatagramHandler(StaticPicker picker) : picker_(std::move(picker)) {}
    ConnectAddress connect_address() const override;
    DatagramTransportKind transport_kind() const override;
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;
    std::size_t index() const { return picker_.index(); }

private:
    StaticPicker picker_;
};

}  // namespace vintrel::proxy::static_
