#include "proxy/shadowsocks/inbound.h"

namespace vintrel::proxy::shadowsocks {

namespace {

class ShadowsocksInboundDatagramRecvHalf final : public InboundDatagramRecvHalf {
  public:
    ShadowsocksInboundDatagramRecvHalf(InboundDatagramRecvHalfPtr inner,
                                       SharedDatagramCipher cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    Task<std::expected<InboundDatagramPacket, DatagramRecvError>> recv_from(ByteSpan buf) override {
        using Kind = DatagramRecvError::Kind;
        if (packet_.size() != buf.size()) packet_.assign(buf.size(), 0);
        auto got = co_await inner_->recv_from(packet_);
        if (!got) co_return std::unexpected(std::move(got.error()));
        // A bad packet costs only itself: the listener warns and receives the next one.
        auto plain = cipher_->decrypt_packet(ByteSpan(packet_).first(got->len));
        if (!plain) {
            co_return std::unexpected(DatagramRecvError{
                Kind::Warn, IoError::other("Decrypt payload failed: " + plain.error().message)});
        }
        auto d = ShadowsocksDatagramCipher::take_datagram(*plain, buf);
        if (!d) {
            co_return std::unexpected(DatagramRecvError{
                Kind::Warn, IoError::other("Parse target address failed: " + d.error().message)});
        }
        co_return InboundDatagramPacket{d->first, std::move(got->source), std::move(d->second)};
    }

  private:
    InboundDatagramRecvHalfPtr inner_;
    SharedDatagramCipher cipher_;
    Bytes packet_;
};

class ShadowsocksInboundDatagramSendHalf final : public InboundDatagramSendHalf {
  public:
    ShadowsocksInboundDatagramSendHalf(InboundDatagramSendHalfPtr inner,
                                       SharedDatagramCipher cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& src,
                                      const SocketAddr& client) override {
        auto packet = cipher_->seal_datagram(src, buf);
        if (!packet) co_return fail(std::move(packet.error()));
        co_return co_await inner_->send_to(*packet, src, client);
    }
    Task<Result<void>> close() override { co_return co_await inner_->close(); }

  private:
    InboundDatagramSendHalfPtr inner_;
    SharedDatagramCipher cipher_;
};

class ShadowsocksInboundDatagram final : public InboundDatagram {
  public:
    ShadowsocksInboundDatagram(InboundDatagramPtr inner, SharedDatagramCipher cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> split() override {
        auto [r, s] = inner_->split();
        return {std::make_unique<ShadowsocksInboundDatagramRecvHalf>(std::move(r), cipher_),
                std::make_unique<ShadowsocksInboundDatagramSendHalf>(std::move(s), cipher_)};
    }
    // Nothing here needs the socket back, and handing it out would bypass the codec.
    Result<boost::asio::ip::udp::socket> into_socket() override {
        return fail_other("not implemented");
    }

  private:
    InboundDatagramPtr inner_;
    SharedDatagramCipher cipher_;
};

}  // namespace

Task<Result<InboundTransport>> ShadowsocksInboundStreamHandler::handle(
    Session session, ProxyStreamPtr stream) const {
    if (!key_) co_return fail(key_.error());
    auto ss = std::make_unique<ShadowsocksStream>(std::move(stream), *key_, Bytes{});
    auto dest = co_await read_socks_addr(*ss);
    if (!dest) {
        // The client ended before its address was complete, within the salt or after it.
        if (dest.error().kind == ErrorKind::UnexpectedEof)
            co_return fail(IoError::unexpected_eof("early eof"));
        co_return fail(std::move(dest.error()));
    }
    session.destination = std::move(*dest);
    co_return InboundTransport{InboundStreamItem{std::move(ss), std::move(session)}};
}

Task<Result<InboundTransport>> ShadowsocksInboundDatagramHandler::handle(
    InboundDatagramPtr datagram) const {
    if (!cipher_) co_return fail(cipher_.error());
    co_return InboundTransport{InboundDatagramItem{
        std::make_unique<ShadowsocksInboundDatagram>(std::move(datagram), *cipher_), std::nullopt}};
}

}  // namespace vintrel::proxy::shadowsocks
