#include "proxy/shadowsocks/inbound.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "common/abort_handle.h"
#include "common/race.h"
#include "proxy/connect.h"

namespace vintrel::proxy::shadowsocks {

namespace {

using Clock = std::chrono::steady_clock;

IoError repeated_salt() {
    return IoError::other("repeated salt");
}

// Reads and drops what a refused client sends until it closes or `deadline` passes, then ends our
// side in order (a connection dropped without that is reset).
Task<void> drain_refused(ProxyStreamPtr stream, std::optional<Clock::time_point> deadline) {
    Bytes buf(4096);
    for (;;) {
        Result<std::size_t> n = std::size_t{0};
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            n = co_await common::with_timeout(stream->read(buf), left, "timed out");
        } else {
            n = co_await stream->read(buf);
        }
        if (!n || *n == 0) break;
    }
    (void)co_await stream->shutdown();
}

// Hands the connection to a task of its own that keeps silent on it (see the handler).
Task<void> keep_silent(std::unique_ptr<ShadowsocksStream> ss, Clock::time_point started) {
    std::optional<Clock::time_point> deadline;
    if (auto t = handshake_timeout_option()) deadline = started + *t;
    auto ex = co_await boost::asio::this_coro::executor;
    (void)common::spawn_abortable(
        ex, drain_refused(ShadowsocksStream::into_inner(std::move(ss)), deadline));
}

class ShadowsocksInboundDatagramRecvHalf final : public InboundDatagramRecvHalf {
public:
    ShadowsocksInboundDatagramRecvHalf(InboundDatagramRecvHalfPtr inner,
                                       SharedDatagramCipher cipher,
                                       std::shared_ptr<SaltFilter> salts)
        : inner_(std::move(inner)), cipher_(std::move(cipher)), salts_(std::move(salts)) {}

    Task<std::expected<InboundDatagramPacket, DatagramRecvError>> recv_from(ByteSpan buf) override {
        using Kind = DatagramRecvError::Kind;
        // The buffer is the payload's: salt, address and tag come on top, as with ss-server.
        const std::size_t room = cipher_->packet_room(buf.size());
        if (packet_.size() != room) packet_.assign(room, 0);
        auto got = co_await inner_->recv_from(packet_);
        if (!got) co_return std::unexpected(std::move(got.error()));
        // A bad packet costs only itself: the listener warns and receives the next one.
        auto plain = cipher_->decrypt_packet(ByteSpan(packet_).first(got->len));
        if (!plain) {
            co_return std::unexpected(DatagramRecvError{
                Kind::Warn, IoError::other("Decrypt payload failed: " + plain.error().message)});
        }
        // Opened in place: the salt is still in front.
        if (salts_ && salts_->check_and_add(ConstByteSpan(packet_).first(cipher_->salt_len()))) {
            co_return std::unexpected(DatagramRecvError{
                Kind::Warn, IoError::other("Decrypt payload failed: " + repeated_salt().message)});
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
    std::shared_ptr<SaltFilter> salts_;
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
    ShadowsocksInboundDatagram(InboundDatagramPtr inner, SharedDatagramCipher cipher,
                               std::shared_ptr<SaltFilter> salts)
        : inner_(std::move(inner)), cipher_(std::move(cipher)), salts_(std::move(salts)) {}

    std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> split() override {
        auto [r, s] = inner_->split();
        return {std::make_unique<ShadowsocksInboundDatagramRecvHalf>(std::move(r), cipher_, salts_),
                std::make_unique<ShadowsocksInboundDatagramSendHalf>(std::move(s), cipher_)};
    }
    // Nothing here needs the socket back, and handing it out would bypass the codec.
    Result<boost::asio::ip::udp::socket> into_socket() override {
        return fail_other("not implemented");
    }

private:
    InboundDatagramPtr inner_;
    SharedDatagramCipher cipher_;
    std::shared_ptr<SaltFilter> salts_;
};

}  // namespace

Task<Result<InboundTransport>> ShadowsocksInboundStreamHandler::handle(
    Session session, ProxyStreamPtr stream) const {
    if (!key_) co_return fail(key_.error());
    const auto started = Clock::now();
    auto ss = std::make_unique<ShadowsocksStream>(std::move(stream), *key_, Bytes{});
    auto dest = co_await read_socks_addr(*ss);
    if (!dest) {
        // The client ended before its address was complete, within the salt or after it.
        if (dest.error().kind == ErrorKind::UnexpectedEof)
            co_return fail(IoError::unexpected_eof("early eof"));
        // Its first chunk did not open: the wrong key, or not shadowsocks at all.
        if (dest.error().kind == ErrorKind::Other && dest.error().message == "crypto error")
            co_await keep_silent(std::move(ss), started);
        co_return fail(std::move(dest.error()));
    }
    // Only a salt that authenticated is remembered, so no one without the key can fill the filter.
    if (salts_ && salts_->check_and_add(ss->peer_salt())) {
        co_await keep_silent(std::move(ss), started);
        co_return fail(repeated_salt());
    }
    session.destination = std::move(*dest);
    co_return InboundTransport{InboundStreamItem{std::move(ss), std::move(session)}};
}

Task<Result<InboundTransport>> ShadowsocksInboundDatagramHandler::handle(
    InboundDatagramPtr datagram) const {
    if (!cipher_) co_return fail(cipher_.error());
    co_return InboundTransport{InboundDatagramItem{
        std::make_unique<ShadowsocksInboundDatagram>(std::move(datagram), *cipher_, salts_),
        std::nullopt}};
}

}  // namespace vintrel::proxy::shadowsocks
