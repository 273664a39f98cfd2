/*
 * Carries sessions to one fixed endpoint over a transport that is handed in. Streams pass through
 * untouched. For datagrams the handler wraps the transport, and splitting the wrapper gives two
 * halves: sending replaces each packet's target with the endpoint, and receiving replaces each
 * packet's source with the session's destination.
 */
#include "proxy/redirect/outbound.h"

#include <boost/asio/ip/address.hpp>

namespace vintrel::proxy::redirect {

namespace {

class RedirectDatagramRecvHalf final : public OutboundDatagramRecvHalf {
public:
    RedirectDatagramRecvHalf(SocksAddr reply_source, OutboundDatagramRecvHalfPtr inner)
        : reply_source_(std::move(reply_source)), inner_(std::move(inner)) {}

    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        auto r = co_await inner_->recv_from(buf);
        if (!r) co_return fail(std::move(r.error()));
        // The client asked the destination, so the answer must seem to come from there.
        co_return std::pair{r->first, reply_source_};
    }

private:
    SocksAddr reply_source_;
    OutboundDatagramRecvHalfPtr inner_;
};

class RedirectDatagramSendHalf final : public OutboundDatagramSendHalf {
public:
    RedirectDatagramSendHalf(SocksAddr target, OutboundDatagramSendHalfPtr inner)
        : target_(std::move(target)), inner_(std::move(inner)) {}

    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr&) override {
        // The caller's target is ignored. The inner task gets a reference to target_, so this half
        // must live until that task is done.
        return inner_->send_to(buf, target_);
    }
    Task<Result<void>> close() override { return inner_->close(); }

private:
    SocksAddr target_;
    OutboundDatagramSendHalfPtr inner_;
};

}  // namespace

Task<Result<ProxyStreamPtr>> RedirectOutboundStreamHandler::handle(const Session&, ProxyStream*,
                                                                   ProxyStreamPtr transport) const {
    // This handler does not dial, so without a transport it has no stream to give.
    if (!transport) co_return fail_other("invalid input");
    co_return std::move(transport);
}

Task<Result<OutboundDatagramPtr>> RedirectOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport> transport) const {
    // A missing transport and one of another kind are refused alike, before std::get could throw.
    if (!transport || !std::holds_alternative<OutboundDatagramPtr>(*transport))
        co_return fail_other("invalid input");
    auto inner = std::move(std::get<OutboundDatagramPtr>(*transport));
    boost::system::error_code ec;
    // Takes IP literals only and looks nothing up, so a host name ends in the error below.
    auto ip = boost::asio::ip::make_address(address_, ec);
    if (ec) co_return fail_other("parse IpAddr failed: invalid IP address syntax");
    // Copying rebuilds a domain from its text, so a name that spells an IP becomes that IP.
    SocksAddr reply_source = session.destination;
    co_return std::make_unique<RedirectOutboundDatagram>(std::move(reply_source),
                                                         SocketAddr(ip, port_), std::move(inner));
}

std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr>
RedirectOutboundDatagram::split() {
    auto [recv, send] = inner_->split();
    // Meant for one call: the reply source is moved out here.
    return {std::make_unique<RedirectDatagramRecvHalf>(std::move(reply_source_), std::move(recv)),
            std::make_unique<RedirectDatagramSendHalf>(SocksAddr(target_), std::move(send))};
}

}  // namespace vintrel::proxy::redirect
