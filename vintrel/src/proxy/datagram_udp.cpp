#include "proxy/datagram.h"

#include "proxy/dial.h"

namespace vintrel::proxy {

using boost::asio::ip::udp;

namespace {

class UdpOutboundRecvHalf final : public OutboundDatagramRecvHalf {
public:
    UdpOutboundRecvHalf(SharedUdpSocket s, std::optional<SocksAddr> fixed)
        : socket_(std::move(s)), fixed_(std::move(fixed)) {}
    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        auto r = co_await udp_receive_from(*socket_, buf);
        if (!r) co_return fail(std::move(r.error()));
        if (fixed_) co_return std::pair{r->first, *fixed_};
        co_return std::pair{r->first, SocksAddr(unmap_ipv4(r->second))};
    }
    std::optional<Result<std::pair<std::size_t, SocksAddr>>> try_recv_from(ByteSpan buf) override {
        auto r = udp_try_receive_from(*socket_, buf);
        if (!r) return std::nullopt;
        if (!*r) return fail(std::move(r->error()));
        if (fixed_) return std::pair{(*r)->first, *fixed_};
        return std::pair{(*r)->first, SocksAddr(unmap_ipv4((*r)->second))};
    }

private:
    SharedUdpSocket socket_;
    std::optional<SocksAddr> fixed_;
};

class UdpOutboundSendHalf final : public OutboundDatagramSendHalf {
public:
    UdpOutboundSendHalf(SharedUdpSocket s, common::SharedNameResolver dns)
        : socket_(std::move(s)), dns_(std::move(dns)) {}
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
        if (target.is_ip()) co_return co_await udp_send_to(*socket_, buf, target.ip());
        const auto& d = target.domain();
        // Resolved directly, as a TCP dial is: a routed look-up would send its query as an
        // internal session, which the rules may route back to this very outbound (a shadowsocks
        // server named by a host name), whose send needs the name again, without end. No cache of
        // our own: the DNS client keeps one.
        auto ips = co_await dns_->direct_lookup(d.host);
        if (!ips) co_return fail(lookup_failed_error(d.host, ips.error()));
        if (ips->empty())
            co_return fail(ErrorKind::InvalidInput, "could not resolve to any address");
        co_return co_await udp_send_to(*socket_, buf, SocketAddr(ips->front(), d.port));
    }
    // A name is looked up first, which may wait: it goes by send_to.
    std::optional<Result<std::size_t>> try_send_to(ConstByteSpan buf,
                                                   const SocksAddr& target) override {
        if (!target.is_ip()) return std::nullopt;
        return udp_try_send_to(*socket_, buf, target.ip());
    }
    Task<Result<void>> close() override { co_return Result<void>{}; }

private:
    SharedUdpSocket socket_;
    common::SharedNameResolver dns_;
};

}  // namespace

std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> UdpOutboundDatagram::split() {
    auto s = std::make_shared<udp::socket>(std::move(socket_));
    return {std::make_unique<UdpOutboundRecvHalf>(s, std::move(fixed_destination_)),
            std::make_unique<UdpOutboundSendHalf>(s, std::move(dns_))};
}

}  // namespace vintrel::proxy
