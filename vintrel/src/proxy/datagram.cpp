#include "proxy/datagram.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <string>
#include <tuple>

#include <sys/socket.h>

namespace vintrel::proxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "vintrel::proxy::datagram";

// With MSG_TRUNC Linux reports a datagram's full length even when the buffer was too small for
// it; elsewhere a cut datagram shows as the message_size error.
#ifdef __linux__
constexpr asio::socket_base::message_flags kReportFullLength = MSG_TRUNC;
#else
constexpr asio::socket_base::message_flags kReportFullLength = 0;
#endif

class PlainOutboundRecvHalf final : public OutboundDatagramRecvHalf {
public:
    explicit PlainOutboundRecvHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        auto r = co_await udp_receive_from(*socket_, buf);
        if (!r) co_return fail(std::move(r.error()));
        co_return std::pair{r->first, SocksAddr(unmap_ipv4(r->second))};
    }

private:
    SharedUdpSocket socket_;
};

class PlainOutboundSendHalf final : public OutboundDatagramSendHalf {
public:
    explicit PlainOutboundSendHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
        // Its only user sends to the IP addresses of configured servers; a name is refused.
        if (!target.is_ip()) co_return fail(ErrorKind::InvalidInput, "invalid address type");
        co_return co_await udp_send_to(*socket_, buf, target.ip());
    }
    Task<Result<void>> close() override { co_return Result<void>{}; }

private:
    SharedUdpSocket socket_;
};

// Errors after which the listener's socket still works: the next datagram may well arrive.
bool is_transient_receive_error(const IoError& e) {
    if (e.kind == ErrorKind::Interrupted || e.kind == ErrorKind::WouldBlock ||
        e.kind == ErrorKind::ConnectionRefused)
        return true;
    return e.os.category() == std::system_category() &&
           (e.os.value() == ENOBUFS || e.os.value() == EMSGSIZE);
}

class PlainInboundRecvHalf final : public InboundDatagramRecvHalf {
public:
    explicit PlainInboundRecvHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<std::expected<InboundDatagramPacket, DatagramRecvError>> recv_from(ByteSpan buf) override {
        auto r = co_await udp_receive_from(*socket_, buf);
        if (!r) {
            const auto kind = is_transient_receive_error(r.error())
                                  ? DatagramRecvError::Kind::Warn
                                  : DatagramRecvError::Kind::Fatal;
            co_return std::unexpected(DatagramRecvError{kind, std::move(r.error())});
        }
        InboundDatagramPacket p;
        p.len = r->first;
        p.source = DatagramSource{r->second, std::nullopt};
        p.destination = SocksAddr(SocketAddr(asio::ip::address_v4::any(), 0));
        co_return p;
    }

private:
    SharedUdpSocket socket_;
};

class PlainInboundSendHalf final : public InboundDatagramSendHalf {
public:
    explicit PlainInboundSendHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr&,
                                      const SocketAddr& client) override {
        co_return co_await udp_send_to(*socket_, buf, client);
    }
    Task<Result<void>> close() override { co_return Result<void>{}; }

private:
    SharedUdpSocket socket_;
};

}  // namespace

Task<Result<std::pair<std::size_t, SocketAddr>>> udp_receive_from(udp::socket& socket,
                                                                  ByteSpan buf) {
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()),
                                                          from, kReportFullLength, kUseTuple);
        // A datagram cut to the buffer would be handed on as if it were whole; it is dropped
        // instead, and the next one is received.
        if (ec == asio::error::message_size || (!ec && n > buf.size())) {
            VLOG_DEBUG(
                kTarget,
                "dropped a udp datagram of {} bytes from {}: larger than the receive buffer of {} bytes",
                ec ? "more than " + std::to_string(buf.size()) : std::to_string(n),
                SocketAddr(from).to_string(), buf.size());
            continue;
        }
        if (ec) co_return fail(IoError::from_code(ec));
        co_return std::pair{n, SocketAddr(from)};
    }
}

Task<Result<std::size_t>> udp_send_to(udp::socket& socket, ConstByteSpan buf,
                                      const SocketAddr& to) {
    auto [ec, n] =
        co_await socket.async_send_to(asio::buffer(buf.data(), buf.size()), to.udp(), kUseTuple);
    // An IPv6 socket (dual-stack) takes an IPv4 target only at its mapped address; asking the
    // socket's family first would cost every datagram a system call.
    if (ec == asio::error::address_family_not_supported && to.ip.is_v4()) {
        const udp::endpoint mapped(asio::ip::make_address_v6(asio::ip::v4_mapped, to.ip.to_v4()),
                                   to.port);
        std::tie(ec, n) =
            co_await socket.async_send_to(asio::buffer(buf.data(), buf.size()), mapped, kUseTuple);
    }
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

void DatagramLifetime::on_end(std::weak_ptr<const void> owner, std::function<void()> f) {
    {
        std::lock_guard lk(mutex_);
        if (!ended_) {
            std::erase_if(waiting_, [](const auto& w) { return w.first.expired(); });
            waiting_.emplace_back(std::move(owner), std::move(f));
            return;
        }
    }
    if (!owner.expired()) f();
}

void DatagramLifetime::end() {
    std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> waiting;
    {
        std::lock_guard lk(mutex_);
        if (ended_) return;
        ended_ = true;
        waiting.swap(waiting_);
    }
    // Outside the lock: a callback may well register with another lifetime, or with this one.
    for (auto& [owner, f] : waiting)
        if (!owner.expired()) f();
}

bool DatagramLifetime::ended() const {
    std::lock_guard lk(mutex_);
    return ended_;
}

SocketAddr unmap_ipv4(const SocketAddr& addr) {
    if (addr.ip.is_v6() && addr.ip.to_v6().is_v4_mapped())
        return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.ip.to_v6()),
                          addr.port);
    return addr;
}

std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> PlainOutboundDatagram::split() {
    auto s = std::make_shared<udp::socket>(std::move(socket_));
    return {std::make_unique<PlainOutboundRecvHalf>(s), std::make_unique<PlainOutboundSendHalf>(s)};
}

std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> PlainInboundDatagram::split() {
    auto s = std::make_shared<udp::socket>(std::move(socket_));
    return {std::make_unique<PlainInboundRecvHalf>(s), std::make_unique<PlainInboundSendHalf>(s)};
}

Result<udp::socket> PlainInboundDatagram::into_socket() {
    if (!socket_.is_open()) return fail_other("no socket");
    return std::move(socket_);
}

}  // namespace vintrel::proxy
