#include "proxy/dial.h"

#include "common/log.h"
#include "common/race.h"
#include "common/resolver.h"
#include "common/tcp_stream.h"
#include "proxy/datagram.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>

#include <functional>
#include <type_traits>

namespace vintrel::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "vintrel::proxy";

bool is_loopback_reference(const asio::ip::address& a) {
    if (a.is_v6()) return a.to_v6().is_loopback();
    return a.to_v4().to_bytes()[0] == 127;
}

// A TCP socket bound to port 0 takes its port only when it connects, when the kernel knows the
// destination and can share a local port between destinations. Bound the ordinary way, it would
// take a port of its own at once, and after some ten thousand connections a minute (ports in
// TIME_WAIT) every bind has to search the whole range. A kernel without the option binds as before.
template <class Socket>
void defer_port_choice(Socket& socket) {
    if constexpr (std::is_same_v<typename Socket::protocol_type, tcp>) {
        boost::system::error_code ignored;
        socket.set_option(
            asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>(true),
            ignored);
    }
}

template <class Socket>
Result<void> bind_socket(Socket& socket, const SocketAddr& reference,
                         std::span<const option::OutboundBind> items) {
    using Endpoint = typename Socket::endpoint_type;
    boost::system::error_code ec;
    defer_port_choice(socket);
    if (reference.ip.is_v6() && reference.ip.to_v6().is_loopback()) {
        socket.bind(Endpoint(asio::ip::address_v6::loopback(), 0), ec);
        if (ec) return fail(IoError::from_code(ec));
        VLOG_TRACE(kTarget, "socket bind loopback v6");
        return {};
    }
    if (reference.ip.is_v4() && reference.ip.to_v4().to_bytes()[0] == 127) {
        socket.bind(Endpoint(asio::ip::address_v4::loopback(), 0), ec);
        if (ec) return fail(IoError::from_code(ec));
        VLOG_TRACE(kTarget, "socket bind loopback v4");
        return {};
    }
    std::optional<IoError> last;
    for (const auto& item : items) {
        if (!item.is_address())
            return fail_other("binding to interface is not supported on this platform");
        const auto& a = item.address();
        if (a.is_v4() != reference.ip.is_v4()) continue;
        socket.bind(Endpoint(a, 0), ec);
        if (!ec) {
            VLOG_TRACE(kTarget, "socket bind {}", SocketAddr(a, 0).to_string());
            return {};
        }
        last = IoError::from_code(ec);
    }
    if (last) return fail(std::move(*last));
    return fail(ErrorKind::InvalidInput, "could not bind to any address or interface");
}

// Asked only when the line is logged: it costs a system call.
std::string local_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    return ec ? std::string("?") : SocketAddr(local).to_string();
}

using DialResult = Result<std::pair<SocketAddr, ProxyStreamPtr>>;

Task<DialResult> dial_one(SocketAddr address,
                          std::optional<std::chrono::steady_clock::duration> timeout) {
    auto s = co_await dial_tcp(address, timeout);
    if (!s) co_return fail(std::move(s.error()));
    co_return std::pair{address, std::move(*s)};
}

}  // namespace

Result<void> bind_outbound_socket(tcp::socket& socket, const SocketAddr& reference) {
    return bind_socket(socket, reference, option::outbound_interface());
}
Result<void> bind_outbound_socket(udp::socket& socket, const SocketAddr& reference) {
    return bind_socket(socket, reference, option::outbound_interface());
}
Result<void> bind_outbound_socket(tcp::socket& socket, const SocketAddr& reference,
                                  std::span<const option::OutboundBind> items) {
    return bind_socket(socket, reference, items);
}
Result<void> bind_outbound_socket(udp::socket& socket, const SocketAddr& reference,
                                  std::span<const option::OutboundBind> items) {
    return bind_socket(socket, reference, items);
}

namespace {

Task<Result<udp::socket>> open_udp_socket(const SocketAddr& reference, bool dual_stack) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    const bool v6 = dual_stack || option::enable_ipv6() || reference.ip.is_v6();
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) co_return fail(IoError::from_code(ec));
    socket.non_blocking(true, ec);
    if (ec) co_return fail(IoError::from_code(ec));
    // An IPv6 socket reaches IPv4 targets too, at their mapped addresses, whatever the system's
    // default for new sockets says.
    if (v6) socket.set_option(asio::ip::v6_only(false), ec);
    // A loopback reference only picks the family here: replies to a local client still leave
    // through the ordinary bind items.
    SocketAddr chosen = is_loopback_reference(reference.ip) || option::enable_ipv6()
                            ? option::unspecified_bind_addr()
                            : reference;
    // The binding follows the socket's family: an IPv6 target (::1 among them) of an engine whose
    // unspecified address is IPv4 is bound by the IPv6 items, not refused by them all.
    if (chosen.ip.is_v6() != v6)
        chosen = SocketAddr(v6 ? asio::ip::address(asio::ip::address_v6::any())
                               : asio::ip::address(asio::ip::address_v4::any()),
                            0);
    if (auto b = bind_outbound_socket(socket, chosen); !b) co_return fail(std::move(b.error()));
    co_return socket;
}

}  // namespace

Task<Result<udp::socket>> new_udp_socket(const SocketAddr& reference) {
    // A session whose reference is the unspecified address (a trojan client's UDP request names
    // 0.0.0.0:0) sends wherever its datagrams say, IPv4 and IPv6 alike: its socket is dual-stack.
    // Where the system has no IPv6 (or the bind items allow only IPv4) it falls back to IPv4.
    if (reference.ip.is_unspecified()) {
        auto dual = co_await open_udp_socket(reference, true);
        if (dual || option::enable_ipv6() || reference.ip.is_v6()) co_return dual;
    }
    co_return co_await open_udp_socket(reference, false);
}

DialPolicy DialPolicy::from_options() {
    DialPolicy p;
    p.order = option::outbound_dial_order();
    p.concurrency = option::outbound_dial_concurrency();
    // The longest time an option can name is as good as no deadline.
    auto secs = option::outbound_dial_timeout();
    if (secs >= option::kMaxSeconds)
        p.timeout.reset();
    else
        p.timeout = std::chrono::seconds(secs);
    return p;
}

Task<Result<ProxyStreamPtr>> dial_tcp(const SocketAddr& address,
                                      std::optional<std::chrono::steady_clock::duration> timeout) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(address.ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (ec) co_return fail(IoError::from_code(ec));
    if (auto b = bind_outbound_socket(socket, address); !b) co_return fail(std::move(b.error()));
    VLOG_TRACE(kTarget, "tcp dialing {}", address.to_string());

    auto start = std::chrono::steady_clock::now();
    boost::system::error_code connect_ec;
    if (timeout) {
        // The two operations race in one group, without a coroutine each as `||` would make.
        asio::steady_timer timer(ex, *timeout);
        auto [order, ec_connect, ec_timer] =
            co_await asio::experimental::make_parallel_group(
                socket.async_connect(address.tcp(), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)ec_timer;
        if (order[0] == 1) co_return fail(IoError::timed_out());
        connect_ec = ec_connect;
    } else {
        std::tie(connect_ec) = co_await socket.async_connect(address.tcp(), kUseTuple);
    }
    if (connect_ec) co_return fail(IoError::from_code(connect_ec));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);

    socket.set_option(tcp::socket::keep_alive(true), ec);
    if (ec) co_return fail(IoError::from_code(ec));
    // The relay passes writes on as they come; holding small ones back only adds latency.
    socket.set_option(tcp::no_delay(true), ec);
    VLOG_TRACE(kTarget, "tcp {} <-> {} connected in {}ms", local_text(socket), address.to_string(),
               elapsed.count());
    co_return std::make_unique<common::TcpStream>(std::move(socket));
}

Task<Result<std::pair<SocketAddr, ProxyStreamPtr>>> dial_addresses(std::vector<SocketAddr> reversed,
                                                                   DialPolicy policy) {
    const std::size_t per_batch = std::max<std::size_t>(1, policy.concurrency);
    std::optional<IoError> last;
    bool exhausted = false;
    while (!exhausted) {
        std::vector<std::function<Task<DialResult>()>> batch;
        while (batch.size() < per_batch) {
            if (reversed.empty()) {
                exhausted = true;
                break;
            }
            auto address = reversed.back();
            reversed.pop_back();
            batch.emplace_back([address, t = policy.timeout] { return dial_one(address, t); });
        }
        if (batch.empty()) continue;
        auto won = co_await common::first_success(std::move(batch));
        if (won) co_return std::move(won);
        last = IoError::other("all attempts failed, last error: " + won.error().message);
    }
    if (last) co_return fail(std::move(*last));
    co_return fail(ErrorKind::InvalidInput, "could not resolve to any address");
}

IoError lookup_failed_error(const std::string& host, const IoError& failure) {
    return IoError::other("lookup " + host + " failed: " + failure.message);
}

}  // namespace vintrel::proxy
