// The try-all outbound: races its actors for every session, each later actor starting one
// `delay_base` after the one before, and keeps the first that yields a working stream or
// datagram object; the attempts still running are then dropped with whatever they had opened.
#pragma once

#include "common/resolver.h"
#include "proxy/mod.h"

#include <cstdint>
#include <vector>

namespace vintrel::proxy::tryall {

using Actors = std::vector<AnyOutboundHandler>;

class TryAllOutboundStreamHandler final : public OutboundStreamHandler {
public:
    TryAllOutboundStreamHandler(Actors actors, common::SharedNameResolver dns,
                                std::uint32_t delay_base)
        : actors_(std::move(actors)), dns_(std::move(dns)), delay_base_(delay_base) {}

    // It dials by itself, through each actor.
    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    Task<Result<std::pair<ProxyStreamPtr, std::size_t>>> attempt(const Session& session,
                                                                 std::size_t i) const;

    Actors actors_;
    common::SharedNameResolver dns_;
    std::uint32_t delay_base_;
};

class TryAllOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    TryAllOutboundDatagramHandler(Actors actors, common::SharedNameResolver dns,
                                  std::uint32_t delay_base)
        : actors_(std::move(actors)), dns_(std::move(dns)), delay_base_(delay_base) {}

    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    DatagramTransportKind transport_kind() const override {
        return DatagramTransportKind::Undetermined;
    }
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

private:
    Task<Result<std::pair<OutboundDatagramPtr, std::size_t>>> attempt(const Session& session,
                                                                      std::size_t i) const;

    Actors actors_;
    common::SharedNameResolver dns_;
    std::uint32_t delay_base_;
};

}  // namespace vintrel::proxy::tryall
