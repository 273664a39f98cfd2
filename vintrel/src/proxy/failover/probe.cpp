#include "proxy/failover/outbound.h"

#include "common/dns_message.h"
#include "common/log.h"
#include "common/resolver.h"
#include "proxy/outbound_setup.h"

#include <array>

namespace vintrel::proxy::failover {

namespace {

constexpr const char* kTarget = "vintrel::proxy::failover";

Rtt elapsed_ms(Clock::time_point start) {
    return static_cast<Rtt>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A session like any other, except that a multiplexer actor gives it a connection of its own, so
// the probe measures the road and not a shared connection's queue.
Session probe_session(SocksAddr destination) {
    Session s = new_default_session();
    s.destination = std::move(destination);
    s.force_new_connection = true;
    return s;
}

Task<Measure> probe_tcp(std::size_t index, const OutboundHandler& actor,
                        const common::SharedNameResolver& dns) {
    const auto session = probe_session(SocksAddr::domain_unchecked(kProbeHost, kProbeHttpPort));
    const auto start = Clock::now();
    auto transport = co_await connect_stream_outbound(session, dns, actor);
    if (!transport) co_return Measure{index, RTT_CONNECT_FAILED};
    auto handler = actor.stream();
    if (!handler) co_return Measure{index, RTT_CONNECT_FAILED};
    auto stream = co_await (*handler)->handle(session, nullptr, std::move(*transport));
    if (!stream) co_return Measure{index, RTT_CONNECT_FAILED};
    static constexpr std::string_view kRequest = "HEAD / HTTP/1.1\r\n\r\n";
    const ConstByteSpan request(reinterpret_cast<const std::uint8_t*>(kRequest.data()),
                                kRequest.size());
    if (!co_await write_all(**stream, request)) co_return Measure{index, RTT_SEND_FAILED};
    // Any first byte is the answer, an HTTP error as much as a success.
    std::array<std::uint8_t, 1> reply{};
    auto got = co_await read_exact(**stream, reply);
    const Measure m{index, got ? elapsed_ms(start) : RTT_RECEIVE_FAILED};
    (void)co_await (*stream)->shutdown();
    co_return m;
}

Task<Measure> probe_udp(std::size_t index, const OutboundHandler& actor,
                        const common::SharedNameResolver& dns) {
    // The session's network stays tcp, as the stream probe's: only the destination differs.
    const auto resolver = SocketAddr(boost::asio::ip::make_address(kProbeResolver), 53);
    const auto session = probe_session(SocksAddr(resolver));
    const auto start = Clock::now();
    auto transport = co_await connect_datagram_outbound(session, dns, actor);
    if (!transport) co_return Measure{index, RTT_CONNECT_FAILED};
    auto handler = actor.datagram();
    if (!handler) co_return Measure{index, RTT_CONNECT_FAILED};
    auto datagram = co_await (*handler)->handle(session, std::move(*transport));
    if (!datagram) co_return Measure{index, RTT_CONNECT_FAILED};
    auto [recv, send] = (*datagram)->split();
    auto query = common::new_dns_query(std::string(kProbeHost) + ".", common::DnsRecordType::A);
    if (!query) {
        VLOG_WARN(kTarget, "{}", query.error().message);
        co_return Measure{index, RTT_CONNECT_FAILED};
    }
    if (!co_await send->send_to(*query, SocksAddr(resolver)))
        co_return Measure{index, RTT_SEND_FAILED};
    // Whatever comes back first is the answer: neither its sender nor its content is looked at.
    std::vector<std::uint8_t> buf(1500, 0);
    if (!co_await recv->recv_from(buf)) co_return Measure{index, RTT_RECEIVE_FAILED};
    co_return Measure{index, elapsed_ms(start)};
}

}  // namespace

Task<Measure> failover_probe(std::size_t index, const OutboundHandler& actor, Network network,
                             const common::SharedNameResolver& dns) {
    if (network == Network::Tcp) co_return co_await probe_tcp(index, actor, dns);
    co_return co_await probe_udp(index, actor, dns);
}

}  // namespace vintrel::proxy::failover
