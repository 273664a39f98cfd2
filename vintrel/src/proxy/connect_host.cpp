/*
 * Opens what an outbound needs to reach its next hop: a TCP stream to a server or to the session's
 * own destination, or a UDP socket. The handler's connect address decides which, and a host name
 * goes through resolver, dial and cache promotion in that order. The overloads that take a whole
 * outbound handler first fetch its stream or datagram part and pass that on. Callers must tell
 * three outcomes apart: a failure, a transport, and a success that holds nothing because the
 * handler's address asks for no connection here.
 */
#include "proxy/connect.h"

#include "common/resolver.h"
#include "proxy/datagram.h"

namespace vintrel::proxy {

namespace {

// Takes its arguments by value, so the operation may be held and driven after the caller's
// arguments are gone.
Task<Result<ProxyStreamPtr>> connect_tcp(app::SharedDnsClient dns, std::string host, std::uint16_t port,
                                         DialPolicy policy) {
    auto resolver = co_await common::new_resolver(dns, host, port, policy.order);
    if (!resolver) co_return fail_other("resolve address failed: " + resolver.error().message);
    auto won = co_await dial_addresses(std::move(*resolver), policy);
    if (!won) co_return fail(std::move(won.error()));
    // Runs only after a dial has succeeded and names the address that won, so one that failed is
    // not promoted.
    co_await app::promote_cached_ip(dns, host, won->first.ip);
    co_return std::move(won->second);
}

}  // namespace

Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const app::SharedDnsClient& dns, const std::string& host,
                                                 std::uint16_t port, DialPolicy policy) {
    // A plain function, not a coroutine: the references are copied into connect_tcp's parameters
    // before this call returns the task.
    return connect_tcp(dns, host, port, policy);
}

Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const app::SharedDnsClient& dns, const std::string& host,
                                                 std::uint16_t port) {
    return connect_tcp_to_host(dns, host, port, DialPolicy::from_options());
}

Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session, const app::SharedDnsClient& dns,
                                                     const OutboundStreamHandler& handler) {
    auto address = handler.connect_address();
    switch (address.kind) {
        case ConnectAddress::Kind::Server:
            // A server on a network other than TCP leaves the switch and ends in the empty stream
            // below.
            if (address.network == Network::Tcp) co_return co_await connect_tcp_to_host(dns, address.address, address.port);
            break;
        case ConnectAddress::Kind::Destination:
            // address.network is not looked at here: the session's destination is dialled over TCP
            // whatever it says.
            co_return co_await connect_tcp_to_host(dns, socks_addr_host(session.destination),
                                                   session.destination.port());
        case ConnectAddress::Kind::Chained:
        case ConnectAddress::Kind::None: break;
    }
    // A null stream inside a success, so the pointer needs a test of its own after the result's.
    co_return ProxyStreamPtr{};
}

Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session, const app::SharedDnsClient& dns,
                                                     const OutboundHandler& handler) {
    auto stream = handler.stream();
    if (!stream) co_return fail(std::move(stream.error()));
    // The local handle stays in this coroutine's frame until the inner call ends, because that
    // call holds only a reference.
    co_return co_await connect_stream_outbound(session, dns, **stream);
}

Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(const Session& session,
                                                                         const app::SharedDnsClient& dns,
                                                                         const OutboundDatagramHandler& handler) {
    using Out = std::optional<OutboundTransport>;
    auto address = handler.connect_address();
    switch (address.kind) {
        case ConnectAddress::Kind::Destination:
        case ConnectAddress::Kind::Server: {
            // A datagram handler whose server is reached over TCP gets a stream to carry its
            // datagrams. The destination case and a server on another network go on to the UDP
            // socket.
            if (address.kind == ConnectAddress::Kind::Server && address.network == Network::Tcp) {
                auto s = co_await connect_tcp_to_host(dns, address.address, address.port);
                if (!s) co_return fail(std::move(s.error()));
                co_return Out{OutboundTransport{std::move(*s)}};
            }
            auto socket = co_await new_udp_socket(session.source);
            if (!socket) co_return fail(std::move(socket.error()));
            // Replies to a client that sent to a name seem to come from that name.
            std::optional<SocksAddr> fixed;
            // For a server, or a destination given as an IP address, this stays empty and replies
            // keep their real sender.
            if (address.kind == ConnectAddress::Kind::Destination && session.destination.is_domain())
                fixed = session.destination;
            OutboundDatagramPtr d = std::make_unique<UdpOutboundDatagram>(std::move(*socket), std::move(fixed), dns);
            co_return Out{OutboundTransport{std::move(d)}};
        }
        case ConnectAddress::Kind::Chained:
        case ConnectAddress::Kind::None: break;
    }
    // As with streams, success without a transport: the optional is empty, which is not an error.
    co_return Out{};
}

Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(const Session& session,
                                                                         const app::SharedDnsClient& dns,
                                                                         const OutboundHandler& handler) {
    auto datagram = handler.datagram();
    if (!datagram) co_return fail(std::move(datagram.error()));
    co_return co_await connect_datagram_outbound(session, dns, **datagram);
}

}  // namespace vintrel::proxy
