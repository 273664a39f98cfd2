// The multiplexer outbound: a pool of multiplexed connections to one server, each a MuxConnector
// over a TCP connection wrapped by the handler's actors (TLS, WebSocket...); every session gets a
// new stream on one of them, and a new connection only when no pooled one will open a stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/abort_handle.h"
#include "common/resolver.h"
#include "proxy/amux/session.h"
#include "proxy/mod.h"

namespace vintrel::proxy::amux {

inline constexpr const char* kOutboundTarget = "vintrel::proxy::amux::outbound::stream";
inline constexpr std::chrono::seconds kCleanupInterval{5};

// Held only to look at or change the list, never across a wait: a session that finds every
// connector busy or spent goes on to make a connection of its own at once.
struct ConnectorPool {
    std::mutex mutex;
    std::vector<std::unique_ptr<MuxConnector>> connectors;
};

class AMuxOutboundStreamHandler final : public OutboundStreamHandler {
public:
    AMuxOutboundStreamHandler(std::string address, std::uint16_t port,
                              std::vector<AnyOutboundHandler> actors, ConnectorLimits limits,
                              common::SharedNameResolver dns,
                              boost::asio::any_io_executor executor);

    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    // `inbound` is not used and a transport given is dropped: the handler dials by itself.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

    // The clean-up task, parked until the first session; its handle aborts it even before then.
    common::AbortHandle prepare_cleanup();
    const std::shared_ptr<ConnectorPool>& pool() const { return pool_; }

private:
    struct PendingCleanup {
        std::mutex mutex;
        std::optional<common::AbortRegistration> registration;
        std::optional<Task<void>> task;
    };

    void start_cleanup() const;
    std::unique_ptr<MuxStream> pooled_stream() const;
    Task<Result<ProxyStreamPtr>> new_connection(const Session& session) const;

    std::string address_;
    std::uint16_t port_;
    std::vector<AnyOutboundHandler> actors_;
    ConnectorLimits limits_;
    common::SharedNameResolver dns_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<ConnectorPool> pool_ = std::make_shared<ConnectorPool>();
    std::shared_ptr<PendingCleanup> pending_ = std::make_shared<PendingCleanup>();
};

// The handler and the abort handle of its pool clean-up (one entry), which runs on `executor`.
Result<std::pair<std::unique_ptr<AMuxOutboundStreamHandler>, std::vector<common::AbortHandle>>>
new_amux_outbound(std::string address, std::uint16_t port, std::vector<AnyOutboundHandler> actors,
                  ConnectorLimits limits, common::SharedNameResolver dns,
                  const boost::asio::any_io_executor& executor);

// One pass: drops every spent connector, which closes its connection.
void amux_pool_cleanup_pass(ConnectorPool& pool);

}  // namespace vintrel::proxy::amux
