#include "proxy/quic/outbound.h"

#include <boost/asio/ip/udp.hpp>

#include "common/log.h"
#include "option/option.h"
#include "proxy/dial.h"

namespace vintrel::proxy::quic {

namespace {
constexpr const char* kTarget = "vintrel::proxy::quic::outbound::stream";

long long whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

IoError quic_lookup_error(const std::string& address, const IoError& cause) {
    return IoError::other("lookup " + address + " failed: " + cause.message);
}

Result<std::unique_ptr<QuicOutboundStreamHandler>> new_quic_client_config(
    std::string address, std::uint16_t port, std::optional<std::string> server_name,
    const std::vector<std::string>& alpn, std::optional<std::string> certificate,
    common::SharedNameResolver dns) {
    auto tls = TlsConfig::client(alpn, certificate);
    if (!tls) return fail(std::move(tls.error()));
    return std::make_unique<QuicOutboundStreamHandler>(
        std::move(address), port, std::move(server_name), std::move(*tls), std::move(dns));
}

std::size_t QuicOutboundStreamHandler::connection_count() const {
    auto guard = state_->lock.try_lock();
    return guard ? state_->connections.size() : 0;
}

Task<Result<ProxyStreamPtr>> QuicOutboundStreamHandler::handle(const Session&, ProxyStream*,
                                                               ProxyStreamPtr) const {
    const auto start = std::chrono::steady_clock::now();
    auto state = state_;
    {
        auto guard = co_await state->lock.lock_shared();
        for (const auto& conn : state->connections) {
            // A new session goes where it can move bytes: a connection whose peer lets it send
            // nothing now (its other streams hold all of the credit) is passed over.
            if (!conn->is_closed() && conn->send_credit() == 0) {
                VLOG_DEBUG(kTarget, "open QUIC stream failed: {}",
                           "no data credit on this connection");
                continue;
            }
            // A connection that has ended fails at once (and says why); it leaves the list with
            // the next append. One whose server allows no more streams now is passed over at
            // once: the session goes to the next one, or a new one, rather than wait for a
            // stream to end there, a wait every burst of a page would pay.
            auto stream = co_await conn->open_stream(std::chrono::steady_clock::duration::zero());
            if (stream) {
                VLOG_TRACE(kTarget,
                           "opened QUIC stream on existing connection (rtt {} ms) in {} ms",
                           conn->rtt().count(), whole_ms(std::chrono::steady_clock::now() - start));
                co_return ProxyStreamPtr(std::move(*stream));
            }
            VLOG_DEBUG(kTarget, "open QUIC stream failed: {}", stream.error().message);
        }
    }
    auto r = co_await new_connection_stream();
    if (!r) {
        // The session's own line says only that it failed; why (an untrusted certificate, a
        // refused handshake) is said here, at the same level.
        VLOG_INFO(kTarget, "new QUIC stream failed: {}", r.error().message);
        co_return fail_other("new QUIC stream failed: " + r.error().message);
    }
    co_return r;
}

Task<Result<ProxyStreamPtr>> QuicOutboundStreamHandler::new_connection_stream() const {
    auto socket = co_await new_udp_socket(option::unspecified_bind_addr());
    if (!socket) co_return fail(std::move(socket.error()));
    auto addrs = co_await dns_->direct_lookup(address_);
    if (!addrs) co_return fail(quic_lookup_error(address_, addrs.error()));
    if (addrs->empty()) co_return fail_other("could not resolve to any address");
    // The first address of the socket's family (an IPv4 address maps into an IPv6 socket).
    boost::system::error_code ec;
    const bool v6_socket = socket->local_endpoint(ec).address().is_v6();
    boost::asio::ip::address target = addrs->front();
    for (const auto& a : *addrs)
        if (a.is_v6() == v6_socket) {
            target = a;
            break;
        }
    if (v6_socket && target.is_v4())
        target = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, target.to_v4());
    const std::string name = server_name_.value_or(address_);
    auto conn = co_await Connection::connect(
        std::move(*socket), boost::asio::ip::udp::endpoint(target, port_), name, tls_);
    if (!conn) co_return fail(std::move(conn.error()));
    auto stream = co_await (*conn)->open_stream(kStreamCreditWait);
    if (!stream) {
        (*conn)->close();
        co_return fail(std::move(stream.error()));
    }
    {
        auto guard = co_await state_->lock.lock();
        // Closed connections leave the list; the others keep their oldest-first order.
        std::erase_if(state_->connections, [](const auto& c) { return c->is_closed(); });
        state_->connections.push_back(std::move(*conn));
    }
    VLOG_TRACE(kTarget, "opened QUIC stream on new connection");
    co_return ProxyStreamPtr(std::move(*stream));
}

}  // namespace vintrel::proxy::quic
