#include "app/inbound/network_listener.h"

#include "app/inbound/udp_inbound.h"
#include "common/ip_literal.h"
#include "common/log.h"
#include "common/abort_handle.h"
#include "common/event_loops.h"
#include "common/race.h"
#include "common/tcp_listen.h"
#include "common/tcp_stream.h"
#include "common/turns.h"
#include "option/option.h"
#include "proxy/dial.h"
#include "proxy/datagram.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vintrel::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr const char* kTarget = "vintrel::app::inbound::network_listener";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

AcceptedStream::AcceptedStream(tcp::socket socket)
    : ForwardingStream(std::make_unique<common::TcpStream>(std::move(socket))),
      new_tunnel_(this->socket().get_executor()) {}

class AcceptedStream::Presence {
public:
    explicit Presence(AcceptedStream& stream) : stream_(&stream) { stream.presence_ = this; }
    ~Presence() {
        if (stream_) stream_->presence_ = nullptr;
    }
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // The stream, or null once it is gone.
    AcceptedStream* stream() const { return stream_; }

private:
    friend class AcceptedStream;
    AcceptedStream* stream_;
};

AcceptedStream::~AcceptedStream() {
    if (presence_) presence_->stream_ = nullptr;
    if (shut_down_) return;
    boost::system::error_code ec;
    socket().set_option(tcp::socket::linger(true, 0), ec);
    // An explicit close: Asio switches a user's linger off again when a socket is destroyed.
    socket().close(ec);
}

tcp::socket& AcceptedStream::socket() {
    return static_cast<common::TcpStream&>(*inner_).socket();
}

Task<Result<std::size_t>> AcceptedStream::read(ByteSpan buf) {
    if (!before_first_byte_) return inner_->read(buf);
    return first_read(buf);
}

std::optional<Result<std::size_t>> AcceptedStream::try_read(ByteSpan buf) {
    auto r = inner_->try_read(buf);
    if (r) before_first_byte_ = false;
    return r;
}

Task<Result<void>> AcceptedStream::shutdown() {
    auto r = co_await inner_->shutdown();
    if (r) shut_down_ = true;
    co_return r;
}

Task<Result<std::size_t>> AcceptedStream::first_read(ByteSpan buf) {
    before_first_byte_ = false;
    if (auto ready = inner_->try_read(buf)) co_return std::move(*ready);
    new_tunnel_.hold();
    auto r = co_await inner_->read(buf);
    new_tunnel_.resume();
    co_return r;
}

namespace {

// Detached tasks get a strand of their own on the engine's executor, never one nested in the
// strand of the task that starts them (spawn_abortable makes it so).
void spawn_detached(const asio::any_io_executor& ex, Task<void> task) {
    // The handle is dropped: the task runs on by itself and its escaping exceptions are logged.
    (void)common::spawn_abortable(ex, std::move(task));
}

// Keeps the dispatcher for as long as its dispatch runs. The dispatch's own frame holds the session;
// this one holds no copy of it for the life of the connection.
Task<void> dispatch_keeping(std::shared_ptr<Dispatcher> dispatcher, Task<void> dispatch) {
    co_await std::move(dispatch);
    dispatcher.reset();
}

Task<void> nothing_to_serve() {
    co_return;
}

// The task of one stream item of an Incoming transport; it owns its own copy of the dispatch.
Task<void> dispatch_incoming_stream(StreamDispatch dispatch, Session session,
                                    ProxyStreamPtr stream) {
    co_await dispatch(std::move(session), std::move(stream));
}

Result<asio::ip::address> parse_listen_address(const std::string& text) {
    // The whole text must be the address: no brackets, port, zone or host name.
    if (auto a = common::parse_ip_literal(text)) return *a;
    return fail(ErrorKind::InvalidInput, "invalid IP address syntax");
}

}  // namespace

StreamDispatch dispatch_to(std::shared_ptr<Dispatcher> dispatcher) {
    return [dispatcher = std::move(dispatcher)](Session s, ProxyStreamPtr p) {
        auto dispatch = dispatcher->dispatch_stream(std::move(s), std::move(p));
        return dispatch_keeping(dispatcher, std::move(dispatch));
    };
}

Result<Runners> listen_network_inbound(const NetworkInboundListener& listener) {
    auto ip = parse_listen_address(listener.address);
    if (!ip) return fail(std::move(ip.error()));
    Runners out;
    auto dispatch = dispatch_to(listener.dispatcher);
    // Bound here, at the start: an address another socket holds fails the start, naming it,
    // instead of leaving an engine that runs with nothing on its port.
    if (listener.handler->stream()) {
        auto bound = common::bind_tcp_listener(tcp::endpoint(*ip, listener.port));
        if (!bound)
            return fail(bound.error().kind, "handler tcp listen failed: " + bound.error().message);
        out.push_back(
            run_tcp_listener(std::move(*bound), listener.handler, dispatch, listener.nat_manager));
    }
    if (listener.handler->datagram()) {
        auto bound = common::bind_udp_socket(udp::endpoint(*ip, listener.port));
        if (!bound)
            return fail(bound.error().kind, "handler udp listen failed: " + bound.error().message);
        out.push_back(
            run_udp_listener(std::move(*bound), listener.handler, dispatch, listener.nat_manager));
    }
    return out;
}

namespace {

// Accepts on one loop until the engine stops it (true) or the listener fails (false). Every
// connection's task runs on the acceptor's loop, its relay and its turns with it.
Task<bool> accept_connections(tcp::acceptor& acceptor, const proxy::AnyInboundHandler& handler,
                              const StreamDispatch& dispatch,
                              const std::shared_ptr<NatManager>& nat_manager,
                              std::optional<std::chrono::steady_clock::duration> timeout) {
    auto ex = common::unstranded(co_await asio::this_coro::executor);
    common::WatchedListener watched(ex, acceptor.native_handle());
    boost::system::error_code ec;
    while (true) {
        auto [aec, connection] = co_await common::accept_retrying(acceptor, kTarget, "tcp");
        if (aec) {
            // The engine is stopping this runner: not a failure of the listener.
            if (aec == asio::error::operation_aborted) co_return true;
            VLOG_WARN(kTarget, "handler tcp listen failed: {}", IoError::from_code(aec).message);
            co_return false;
        }
        connection.set_option(tcp::socket::keep_alive(true), ec);
        if (ec) {
            VLOG_WARN(kTarget, "handler tcp listen failed: {}", IoError::from_code(ec).message);
            co_return false;
        }
        // Replies are relayed as they come; holding small writes back only adds latency.
        connection.set_option(tcp::no_delay(true), ec);
        // A new tunnel from its accept on: its task starts behind what the loop has ready.
        spawn_detached(
            ex, handle_inbound_stream(std::make_unique<AcceptedStream>(std::move(connection)),
                                      handler, dispatch, nat_manager, timeout));
    }
}

// The accepting of another loop than the runner's, owning its listener.
Task<void> accept_on_loop(tcp::acceptor acceptor, proxy::AnyInboundHandler handler,
                          StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager,
                          std::optional<std::chrono::steady_clock::duration> timeout) {
    co_await accept_connections(acceptor, handler, dispatch, nat_manager, timeout);
}

}  // namespace

// On an engine of several loops, every loop accepts on the one listening socket (a descriptor
// each): whichever loop is free first takes the next connection, and each connection stays on
// the loop that accepted it. The runner accepts on its own loop (the first) and ends when that
// one ends, stopping the others.
Runner run_tcp_listener(common::BoundSocket socket, proxy::AnyInboundHandler handler,
                        StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager) {
    const auto loops = common::event_loops(common::unstranded(co_await asio::this_coro::executor));
    auto listening = socket.acceptor_on(loops.front());
    if (!listening) {
        VLOG_WARN(kTarget, "handler tcp listen failed: {}", listening.error().message);
        co_return;
    }
    tcp::acceptor acceptor = std::move(*listening);
    const auto timeout = option::handshake_timeout();
    std::vector<common::AbortOnDrop> others;
    for (std::size_t i = 1; i < loops.size(); ++i) {
        auto more = socket.acceptor_on(loops[i]);
        if (!more) {
            // The loops that accept serve all connections; the others serve none of them.
            VLOG_WARN(kTarget, "tcp listen on loop {} failed: {}", i, more.error().message);
            continue;
        }
        others.emplace_back(common::spawn_abortable(
            loops[i], accept_on_loop(std::move(*more), handler, dispatch, nat_manager, timeout)));
    }
    VLOG_INFO(kTarget, "listening tcp {}", SocketAddr(socket.tcp_endpoint()).to_string());
    if (loops.size() > 1) VLOG_DEBUG(kTarget, "accepting on {} loops", others.size() + 1);
    co_await accept_connections(acceptor, handler, dispatch, nat_manager, timeout);
}

namespace {

// The handshake of one accepted connection, in a frame of its own: the frames that stay while the
// connection is relayed (handle_inbound_stream's and those below it) then hold none of its session,
// streams and results. Nothing: the handshake failed, and that was logged.
Task<std::optional<proxy::InboundTransport>> inbound_handshake(
    std::unique_ptr<AcceptedStream> connection, const proxy::AnyInboundHandler& handler,
    std::optional<std::chrono::steady_clock::duration> handshake_timeout) {
    Session session = new_default_session();
    session.network = Network::Tcp;
    boost::system::error_code ec;
    auto peer = connection->socket().remote_endpoint(ec);
    session.source = ec ? option::unspecified_bind_addr() : SocketAddr(peer);
    auto local = connection->socket().local_endpoint(ec);
    session.local_addr = ec ? option::unspecified_bind_addr() : SocketAddr(local);
    session.inbound_tag = handler->tag();
    AcceptedStream::Presence accepted(*connection);
    ProxyStreamPtr stream = std::move(connection);

    auto stream_handler = handler->stream();
    if (!stream_handler) {
        VLOG_DEBUG(kTarget, "handle inbound stream failed: {}", stream_handler.error().message);
        co_return std::nullopt;
    }
    auto sh = *stream_handler;
    auto handshake = sh->handle(std::move(session), std::move(stream));
    // Not a conditional expression: GCC 12 mishandles a co_await result inside one.
    Result<proxy::InboundTransport> transport = fail_other("no handshake");
    if (handshake_timeout)
        transport =
            co_await common::with_timeout(std::move(handshake), *handshake_timeout, "timed out");
    else
        transport = co_await std::move(handshake);
    if (!transport) {
        VLOG_DEBUG(kTarget, "handle inbound stream failed: {}", transport.error().message);
        co_return std::nullopt;
    }
    // Only a stream is relayed: datagrams take no relay turns, and the streams of a sequence are
    // new tunnels of their own.
    if (!std::holds_alternative<proxy::InboundStreamItem>(*transport) && accepted.stream())
        accepted.stream()->new_tunnel()->end();
    co_return std::move(*transport);
}

}  // namespace

Task<void> handle_inbound_stream(
    std::unique_ptr<AcceptedStream> connection, proxy::AnyInboundHandler handler,
    StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager,
    std::optional<std::chrono::steady_clock::duration> handshake_timeout) {
    auto transport = co_await inbound_handshake(std::move(connection), handler, handshake_timeout);
    if (transport)
        co_await serve_inbound_transport(std::move(*transport), handler, dispatch, nat_manager);
}

Runner run_udp_listener(common::BoundSocket bound, proxy::AnyInboundHandler handler,
                        StreamDispatch dispatch, std::shared_ptr<NatManager> nat_manager) {
    auto opened = bound.udp_socket_on(common::unstranded(co_await asio::this_coro::executor));
    if (!opened) {
        VLOG_WARN(kTarget, "handler udp listen failed: {}", opened.error().message);
        co_return;
    }
    udp::socket socket = std::move(*opened);
    const auto endpoint = bound.udp_endpoint();
    // This loop's descriptor is the only one the socket needs from here on.
    bound = common::BoundSocket{};
    VLOG_INFO(kTarget, "listening udp {}", SocketAddr(endpoint).to_string());
    auto datagram_handler = handler->datagram();
    if (!datagram_handler) {
        VLOG_WARN(kTarget, "handler udp listen failed: {}", datagram_handler.error().message);
        co_return;
    }
    auto dh = *datagram_handler;
    auto transport =
        co_await dh->handle(std::make_unique<proxy::PlainInboundDatagram>(std::move(socket)));
    if (!transport) {
        VLOG_WARN(kTarget, "handler udp listen failed: {}", transport.error().message);
        co_return;
    }
    co_await serve_inbound_transport(std::move(*transport), handler, dispatch, nat_manager);
}

namespace {

// Each item of an Incoming transport goes to a task of its own.
Task<void> serve_incoming(proxy::IncomingSequence& seq, const proxy::AnyInboundHandler& handler,
                          const StreamDispatch& dispatch,
                          const std::shared_ptr<NatManager>& nat_manager) {
    auto ex = co_await asio::this_coro::executor;
    while (auto next = co_await seq.next()) {
        if (auto* si = std::get_if<proxy::InboundStreamItem>(&*next)) {
            si->session.inbound_tag = handler->tag();
            spawn_detached(ex, dispatch_incoming_stream(dispatch, std::move(si->session),
                                                        std::move(si->stream)));
        } else {
            auto& di = std::get<proxy::InboundDatagramItem>(*next);
            spawn_detached(ex, run_udp_inbound(std::move(di.session), handler->tag(),
                                               std::move(di.datagram), nat_manager));
        }
    }
}

}  // namespace

// Not a coroutine: it hands back the task that serves, so no frame of its own stays for the life
// of the connection.
Task<void> serve_inbound_transport(proxy::InboundTransport&& transport,
                                   const proxy::AnyInboundHandler& handler,
                                   const StreamDispatch& dispatch,
                                   const std::shared_ptr<NatManager>& nat_manager) {
    if (auto* s = std::get_if<proxy::InboundStreamItem>(&transport))
        return dispatch(std::move(s->session), std::move(s->stream));
    if (auto* d = std::get_if<proxy::InboundDatagramItem>(&transport))
        return run_udp_inbound(std::move(d->session), handler->tag(), std::move(d->datagram),
                               nat_manager);
    if (auto* seq = std::get_if<proxy::IncomingSequencePtr>(&transport))
        return serve_incoming(**seq, handler, dispatch, nat_manager);
    return nothing_to_serve();
}

}  // namespace vintrel::app
