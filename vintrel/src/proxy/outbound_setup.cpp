/*
 * Turns a session and an outbound's handler into a working stream or datagram. The handler's
 * connect address decides what is dialled or opened, and the handler's handle then runs over that
 * transport. Both steps sit in one task, so a single deadline covers look-up, dial and handshake
 * together. The stream form also races that task against a watch on the client. A missing
 * transport is a success that carries nothing, distinct from an error, and is passed on to the
 * handler as it is.
 */
#include "proxy/outbound_setup.h"

#include "common/client_watch.h"
#include "common/ip_literal.h"
#include "common/race.h"
#include "common/resolver.h"
#include "proxy/datagram.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vintrel::proxy {

namespace {

// Takes its arguments by value, so the operation may be held and driven after the caller's
// arguments are gone.
Task<Result<ProxyStreamPtr>> connect_tcp(common::SharedNameResolver dns, std::string host,
                                         std::uint16_t port, DialPolicy policy) {
    auto resolver = co_await common::resolve_dial_list(*dns, host, port, policy.order);
    // A look-up failure becomes an error of the "other" kind with a prefix, while a dial failure
    // below is passed on unchanged, kind included.
    if (!resolver) co_return fail_other("resolve address failed: " + resolver.error().message);
    auto won = co_await dial_addresses(std::move(*resolver), policy);
    if (!won) co_return fail(std::move(won.error()));
    // Reached only after a dial has succeeded, so a failed attempt leaves the cached order alone.
    // It must come before the move below only in that the task still owns both halves of the pair:
    // the address that worked and its stream.
    co_await dns->promote(host, won->first.ip);
    co_return std::move(won->second);
}

constexpr const char* kHandshakeTimedOut = "outbound handshake timed out";

template <class T>
Task<Result<T>> within(Task<Result<T>> setup,
                       std::optional<std::chrono::steady_clock::duration> deadline) {
    // No deadline means no limit: the task is awaited directly, without a timer.
    if (!deadline) co_return co_await std::move(setup);
    co_return co_await common::with_timeout(std::move(setup), *deadline, kHandshakeTimedOut);
}

// What decides an outbound UDP socket's family (and its binding): the target when it is an IP
// address, so that an IPv4 client reaches an IPv6 target and the other way round; otherwise the
// client's own address.
SocketAddr udp_reference(const Session& session, const ConnectAddress& address) {
    // A server given by name does not fall through to the destination check, which belongs to the
    // other kinds: it goes straight to the client's address at the end.
    if (address.kind == ConnectAddress::Kind::Server) {
        if (auto ip = common::parse_ip_literal(address.address))
            return SocketAddr(*ip, address.port);
    } else if (session.destination.is_ip()) {
        return session.destination.ip();
    }
    return session.source;
}

Task<Result<ProxyStreamPtr>> stream_setup(const Session& session,
                                          const common::SharedNameResolver& dns,
                                          const OutboundStreamHandler& handler,
                                          ProxyStream* client) {
    // The transport may be null without being an error (a chained or none address), and handle
    // receives that null. The arguments are references, so whoever awaits this task must keep them
    // alive until it ends.
    auto transport = co_await connect_stream_outbound(session, dns, handler);
    if (!transport) co_return fail(std::move(transport.error()));
    co_return co_await handler.handle(session, client, std::move(*transport));
}

Task<Result<OutboundDatagramPtr>> datagram_setup(const Session& session,
                                                 const common::SharedNameResolver& dns,
                                                 const OutboundDatagramHandler& handler,
                                                 const std::function<void()>& transport_ready) {
    auto transport = co_await connect_datagram_outbound(session, dns, handler);
    if (!transport) co_return fail(std::move(transport.error()));
    // Also runs when the optional is empty, since having nothing to open counts as success; a
    // failed dial or socket skips it.
    if (transport_ready) transport_ready();
    co_return co_await handler.handle(session, std::move(*transport));
}

}  // namespace

Task<Result<ProxyStreamPtr>> setup_stream_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundStreamHandler& handler, ProxyStreamPtr& client,
    std::optional<std::chrono::steady_clock::duration> deadline) {
    namespace asio = boost::asio;
    // With no client there is nothing to race, so the set-up is awaited alone.
    if (!client) co_return co_await within(stream_setup(session, dns, handler, nullptr), deadline);

    auto ex = co_await asio::this_coro::executor;
    // The watcher owns the client from here on, and the caller's pointer stays empty until the
    // unwrap below. The handler is given the watcher, not the bare client, so its reads pass
    // through the same object that watches.
    auto watched = std::make_unique<common::ClientWatchStream>(std::move(client), ex);
    // The first task to finish cancels the other, but the group completes only when both have
    // ended. That is what makes it sound to take the watcher apart afterwards: neither task still
    // refers to it.
    auto [order, setup_error, setup, watch_error, gone] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, within(stream_setup(session, dns, handler, watched.get()), deadline),
                           asio::deferred),
            asio::co_spawn(ex, watched->watch(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Done before any return or rethrow below, so the caller has its client back whether the
    // set-up won, failed or threw.
    client = common::ClientWatchStream::unwrap(std::move(watched));
    // The order holds the tasks' positions as they finished: 0 is the set-up, 1 the watch. If the
    // watch came first, its error is the answer, and a stream the set-up may still have produced
    // is dropped with this frame.
    if (order[0] == 1) {
        if (watch_error) std::rethrow_exception(watch_error);
        co_return fail(std::move(gone));
    }
    // Only an exception is rethrown here; an ordinary failure, the time-out included, travels
    // inside the result returned next.
    if (setup_error) std::rethrow_exception(setup_error);
    co_return std::move(setup);
}

Task<Result<OutboundDatagramPtr>> setup_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundDatagramHandler& handler,
    std::optional<std::chrono::steady_clock::duration> deadline,
    std::function<void()> transport_ready) {
    // The inner task holds references to these arguments, transport_ready among them. Awaiting it
    // here, rather than returning it, keeps that by-value parameter alive until the task ends.
    co_return co_await within(datagram_setup(session, dns, handler, transport_ready), deadline);
}

Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const common::SharedNameResolver& dns,
                                                 const std::string& host, std::uint16_t port,
                                                 DialPolicy policy) {
    // Not a coroutine itself: the arguments are copied into connect_tcp's frame during this call,
    // so the returned task does not depend on the caller's references.
    return connect_tcp(dns, host, port, policy);
}

Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const common::SharedNameResolver& dns,
                                                 const std::string& host, std::uint16_t port) {
    // The policy is read when this is called, not when the task is awaited.
    return connect_tcp_to_host(dns, host, port, DialPolicy::from_options());
}

Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session,
                                                     const common::SharedNameResolver& dns,
                                                     const OutboundStreamHandler& handler) {
    auto address = handler.connect_address();
    switch (address.kind) {
        case ConnectAddress::Kind::Server:
            // A server address on any other network dials nothing here and ends in the null stream
            // below.
            if (address.network == Network::Tcp)
                co_return co_await connect_tcp_to_host(dns, address.address, address.port);
            break;
        case ConnectAddress::Kind::Destination:
            // The destination goes in as host text, so a name and an IP address take the same path
            // through the resolver.
            co_return co_await connect_tcp_to_host(dns, socks_addr_host(session.destination),
                                                   session.destination.port());
        case ConnectAddress::Kind::Chained:
        case ConnectAddress::Kind::None: break;
    }
    co_return ProxyStreamPtr{};
}

Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session,
                                                     const common::SharedNameResolver& dns,
                                                     const OutboundHandler& handler) {
    auto stream = handler.stream();
    if (!stream) co_return fail(std::move(stream.error()));
    co_return co_await connect_stream_outbound(session, dns, **stream);
}

Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundDatagramHandler& handler) {
    using Out = std::optional<OutboundTransport>;
    auto address = handler.connect_address();
    switch (address.kind) {
        case ConnectAddress::Kind::Destination:
        case ConnectAddress::Kind::Server: {
            // A server reached over TCP gives the datagram handler a stream to carry its packets;
            // the remaining cases in this branch get a UDP socket.
            if (address.kind == ConnectAddress::Kind::Server && address.network == Network::Tcp) {
                auto s = co_await connect_tcp_to_host(dns, address.address, address.port);
                if (!s) co_return fail(std::move(s.error()));
                co_return Out{OutboundTransport{std::move(*s)}};
            }
            // The address serves only to choose the socket here; nothing is sent to it at this
            // point.
            auto socket = co_await new_udp_socket(udp_reference(session, address));
            if (!socket) co_return fail(std::move(socket.error()));
            // Replies to a client that sent to a name seem to come from that name.
            std::optional<SocksAddr> fixed;
            // Stays empty for a server address or an IP destination, even if the session's
            // destination is a name in the server case.
            if (address.kind == ConnectAddress::Kind::Destination &&
                session.destination.is_domain())
                fixed = session.destination;
            OutboundDatagramPtr d =
                std::make_unique<UdpOutboundDatagram>(std::move(*socket), std::move(fixed), dns);
            co_return Out{OutboundTransport{std::move(d)}};
        }
        case ConnectAddress::Kind::Chained:
        case ConnectAddress::Kind::None: break;
    }
    // A successful result around an empty optional: callers must check for the error first, then
    // for the transport.
    co_return Out{};
}

Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns, const OutboundHandler& handler) {
    auto datagram = handler.datagram();
    if (!datagram) co_return fail(std::move(datagram.error()));
    co_return co_await connect_datagram_outbound(session, dns, **datagram);
}

}  // namespace vintrel::proxy
