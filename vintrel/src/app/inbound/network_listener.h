// The TCP and UDP listeners of one inbound, and the serving of what its handlers return.
#pragma once

#include "app/dispatcher.h"
#include "app/nat_manager.h"
#include "app/runner.h"
#include "common/error.h"
#include "common/tcp_listen.h"
#include "common/tcp_stream.h"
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
using StreamDispatch = std::function<Task<void>(Session, ProxyStreamPtr)>;
StreamDispatch dispatch_to(std::shared_ptr<Dispatcher> dispatcher);

// A TCP runner when the handler has a stream side, then a UDP runner when it has a datagram side,
// their sockets bound here. Fails with "invalid IP address syntax", or with the address and the
// reason when a socket cannot be bound.
Result<Runners> listen_network_inbound(const NetworkInboundListener& listener);

Runner run_tcp_listener(common::BoundSocket socket, proxy::AnyInboundHandler handler,
                        StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager);
Runner run_udp_listener(common::BoundSocket socket, proxy::AnyInboundHandler handler,
                        StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager);

// An accepted connection. It owns its new tunnel from the accept on (see common::NewTunnel), which
// the relay reaches through the streams the inbound makes of this one. Until the client's first
// byte a read that waits holds the new tunnel: a client that says nothing sets nothing up, so it
// keeps no download of the loop in short turns. When it is dropped without an orderly end of our
// sending side (an error, a time-out, a refused session) it is reset at once instead of
// lingering; after an orderly shutdown it closes normally, so the tail of what we sent still
// arrives.
class AcceptedStream final : public ForwardingStream {
public:
    explicit AcceptedStream(boost::asio::ip::tcp::socket socket);
    ~AcceptedStream() override;

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    Task<Result<void>> shutdown() override;
    common::NewTunnel* new_tunnel() override { return &new_tunnel_; }

    boost::asio::ip::tcp::socket& socket();

    // Whether the stream is still there, for as long as this lives: a handshake may drop the
    // stream or hand it to a task of its own (a UDP association's control connection). Both stay
    // on the connection's loop.
    class Presence;

private:
    Task<Result<std::size_t>> first_read(ByteSpan buf);

    common::NewTunnel new_tunnel_;
    // Until the client's first byte: the first read that has to wait holds the new tunnel.
    bool before_first_byte_ = true;
    bool shut_down_ = false;
    Presence* presence_ = nullptr;
};

// One accepted connection: the handshake within `handshake_timeout` (none: no limit), then the
// serving of its result.
Task<void> handle_inbound_stream(
    std::unique_ptr<AcceptedStream> connection, proxy::AnyInboundHandler handler,
    StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager,
    std::optional<std::chrono::steady_clock::duration> handshake_timeout);

// `transport` (like the other arguments) belongs to the caller, which keeps it until this completes:
// a copy in this frame would stay for the whole life of the connection.
Task<void> serve_inbound_transport(proxy::InboundTransport&& transport,
                                   const proxy::AnyInboundHandler& handler,
                                   const StreamDispatch& dispatch,
                                   const std::shared_ptr<NatManager>& nat_manager);

}  // namespace vintrel::app
