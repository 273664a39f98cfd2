#include "proxy/trojan/outbound.h"

#include "common/relay.h"
#include "common/log.h"

namespace vintrel::proxy::trojan {

namespace {

constexpr const char* kDatagramTarget = "vintrel::proxy::trojan::outbound::datagram";

// The two halves use one stream: the receive half only reads it and the send half only writes it,
// which a ProxyStream allows from two tasks at once.
using SharedStream = std::shared_ptr<ProxyStream>;

class TrojanOutboundDatagramRecvHalf final : public OutboundDatagramRecvHalf {
public:
    TrojanOutboundDatagramRecvHalf(SharedStream stream, std::optional<SocksAddr> domain_destination)
        : stream_(std::move(stream)), domain_destination_(std::move(domain_destination)) {}

    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        auto frame = co_await reader_.read_frame(*stream_, buf);
        if (!frame) co_return fail(std::move(frame.error()));
        // A session to a domain reports every reply as coming from that domain, so the client
        // sees the name it asked for rather than the address the server resolved it to.
        SocksAddr source = domain_destination_ ? *domain_destination_ : std::move(frame->second);
        VLOG_TRACE(kDatagramTarget, "trojan outbound received UDP {} bytes from {}", frame->first,
                   format_socks_addr(source));
        co_return std::pair<std::size_t, SocksAddr>{frame->first, std::move(source)};
    }

private:
    SharedStream stream_;
    std::optional<SocksAddr> domain_destination_;
    UdpFrameReader reader_;
};

class TrojanOutboundDatagramSendHalf final : public OutboundDatagramSendHalf {
public:
    TrojanOutboundDatagramSendHalf(SharedStream stream, Bytes pending_head)
        : stream_(std::move(stream)), pending_head_(std::move(pending_head)) {}

    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
        VLOG_TRACE(kDatagramTarget, "trojan outbound send UDP {} bytes to {}", buf.size(),
                   format_socks_addr(target));
        // The head goes out once, in front of the first frame.
        Bytes out = pending_head_ ? std::move(*pending_head_) : Bytes{};
        if (auto r = append_udp_frame(out, target, buf); !r) {
            if (pending_head_) pending_head_ = std::move(out);  // nothing was sent: keep the head
            co_return fail(std::move(r.error()));
        }
        pending_head_.reset();
        if (auto w = co_await write_all(*stream_, out); !w) co_return fail(std::move(w.error()));
        // A datagram must not wait in a buffering layer below for the next one.
        if (auto f = co_await stream_->flush(); !f) co_return fail(std::move(f.error()));
        co_return buf.size();
    }

    Task<Result<void>> close() override { co_return co_await stream_->shutdown(); }

private:
    SharedStream stream_;
    std::optional<Bytes> pending_head_;
};

class TrojanOutboundDatagram final : public OutboundDatagram {
public:
    TrojanOutboundDatagram(ProxyStreamPtr stream, std::optional<SocksAddr> domain_destination,
                           Bytes pending_head)
        : stream_(std::move(stream)),
          domain_destination_(std::move(domain_destination)),
          pending_head_(std::move(pending_head)) {}

    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override {
        return {
            std::make_unique<TrojanOutboundDatagramRecvHalf>(stream_,
                                                             std::move(domain_destination_)),
            std::make_unique<TrojanOutboundDatagramSendHalf>(stream_, std::move(pending_head_))};
    }

private:
    SharedStream stream_;
    std::optional<SocksAddr> domain_destination_;
    Bytes pending_head_;
};

}  // namespace

Task<Result<ProxyStreamPtr>> TrojanOutboundStreamHandler::handle(const Session& session,
                                                                 ProxyStream* inbound,
                                                                 ProxyStreamPtr transport) const {
    if (!transport) co_return fail_other("invalid input");
    Bytes head = trojan_request_head(server_.key, kCommandConnect, session.destination);
    if (inbound) {
        const std::size_t base = head.size();
        head.resize(base + TROJAN_INITIAL_PAYLOAD_MAX);
        auto n = co_await common::read_within(*inbound, ByteSpan(head).subspan(base),
                                              TROJAN_INITIAL_PAYLOAD_WAIT);
        if (!n) co_return fail(std::move(n.error()));
        head.resize(base + n->value_or(0));
    }
    // Head and first bytes in one write, so they usually share one TLS record and one segment.
    if (auto w = co_await write_all(*transport, head); !w) co_return fail(std::move(w.error()));
    if (auto f = co_await transport->flush(); !f) co_return fail(std::move(f.error()));
    co_return std::move(transport);
}

Task<Result<OutboundDatagramPtr>> TrojanOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport> transport) const {
    if (!transport || !std::holds_alternative<ProxyStreamPtr>(*transport) ||
        !std::get<ProxyStreamPtr>(*transport)) {
        co_return fail_other("invalid input");
    }
    Bytes head = trojan_request_head(server_.key, kCommandUdpAssociate, session.destination);
    std::optional<SocksAddr> domain_destination;
    if (session.destination.is_domain()) domain_destination = session.destination;
    co_return std::make_unique<TrojanOutboundDatagram>(
        std::move(std::get<ProxyStreamPtr>(*transport)), std::move(domain_destination),
        std::move(head));
}

}  // namespace vintrel::proxy::trojan
