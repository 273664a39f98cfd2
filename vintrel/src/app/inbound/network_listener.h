// The TCP and UDP listeners of one inbound, and the serving of what its handlers return.
#pragma once

#include "app/dispatcher.h"
#include "app/nat_manager.h"
#include "app/runner.h"
#include "common/error.h"
#include "common/tcp_listen.h"
#include "common/turns.h"
#include "proxy/mod.h"
#include "session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vintrel::app {

struct NetworkInboundListener {
    std::string address;  // an IP address literal
    std::uint16_t port = 0;
    proxy::AnyInboundHandler handler;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<NatManager> nat_manager;
};

// Where a served stream goes: the dispatcher's stream path in the engine.
// The third argument is the tunnel's set-up begun at its accept, when it has one (see NewTunnel).
using StreamDispatch = std::function<Task<void>(Session, ProxyStreamPtr, common::NewTunnel*)>;
StreamDispatch dispatch_to(std::shared_ptr<Dispatcher> dispatcher);

// A TCP runner when the handler has a stream side, then a UDP runner when it has a datagram side,
// their sockets bound here. Fails with "invalid IP address syntax", or with the address and the
// reason when a socket cannot be bound.
Result<Runners> listen_network_inbound(const NetworkInboundListener& listener);

Runner run_tcp_listener(common::BoundSocket socket, proxy::AnyInboundHandler handler,
                        StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager);
Runner run_udp_listener(common::BoundSocket socket, proxy::AnyInboundHandler handler,
                        StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager);

// One accepted connection: the handshake within `handshake_timeout` (none: no limit), then the serving of its
// result. The connection is reset when it is dropped without an orderly end of our sending side.
// `setup` is its tunnel's set-up, begun at the accept and handed on to the dispatch.
Task<void> handle_inbound_stream(
    boost::asio::ip::tcp::socket connection, proxy::AnyInboundHandler handler,
    StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager,
    std::optional<std::chrono::steady_clock::duration> handshake_timeout,
    std::shared_ptr<common::NewTunnel> setup);

// `transport` (like the other arguments) belongs to the caller, which keeps it until this completes:
// a copy in this frame would stay for the whole life of the connection.
Task<void> serve_inbound_transport(proxy::InboundTransport&& transport,
                                   const proxy::AnyInboundHandler& handler,
                                   const StreamDispatch& dispatch,
                                   const std::shared_ptr<NatManager>& nat_manager,
                                   common::NewTunnel* setup = nullptr);

}  // namespace vintrel::app
