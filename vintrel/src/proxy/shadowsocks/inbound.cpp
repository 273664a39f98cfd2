#include "proxy/shadowsocks/inbound.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "common/abort_handle.h"
#include "common/oneshot.h"
#include "common/race.h"
#include "proxy/chain/handshake_bound.h"
#include "proxy/dial.h"

namespace vintrel::proxy::shadowsocks {

namespace {

using Clock = std::chrono::steady_clock;

IoError repeated_salt() {
    return IoError::other("repeated salt");
}

// Connections of refused clients whose bytes are being read and dropped, by address, network and
// over the node: a prober without the password keeps nothing on its side while each costs the
// node a descriptor and a task. Past the bound a refused connection is closed in order at once.
const std::shared_ptr<chain::HandshakeBound>& drains() {
    static const auto bound =
        std::make_shared<chain::HandshakeBound>(chain::HandshakeBound::Limits{});
    return bound;
}

// Reads and drops what a refused client sends until it closes or `deadline` passes, then ends our
// side in order (a connection dropped without that is reset). `ended`: the client's end has been
// read already, and a read past it would wait for nothing.
Task<void> drain_refused(ProxyStreamPtr stream, std::optional<Clock::time_point> deadline,
                         const SocketAddr& source, bool ended) {
    auto ticket = ended ? std::nullopt : chain::HandshakeBound::enter(drains(), source.ip);
    if (ticket) {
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
    }
    (void)co_await stream->shutdown();
}

struct Accepted {
    std::unique_ptr<ShadowsocksStream> stream;
    SocksAddr destination;
};
using AcceptOutcome = common::OneShot<Result<Accepted>>;

// Reads the client's target on a task of its own, which owns the connection until it is handed
// over: a prober must learn nothing from the answer, whatever it sends (a part of a salt or
// length block, or a whole block that does not open) and whether it half-closes or waits. So every
// failure is answered alike, as ss-server answers: what the client sends is read and dropped until
// it closes, then our side ends in order; one that keeps waiting gets the orderly end when the
// handshake time is up. The listener's own time limit would reset the connection instead, which
// is why the connection is not the handle's to lose.
Task<void> read_target(std::unique_ptr<ShadowsocksStream> ss, std::shared_ptr<SaltFilter> salts,
                       std::optional<Clock::time_point> deadline, SocketAddr source,
                       AcceptOutcome::Sender done) {
    Result<SocksAddr> dest = fail_other("no address");
    if (deadline) {
        const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
        dest = co_await common::with_timeout(read_socks_addr(*ss), left, "timed out");
    } else {
        dest = co_await read_socks_addr(*ss);
    }
    // Only a salt that authenticated is remembered, so no one without the key can fill the filter.
    if (dest && salts && salts->check_and_add(ss->peer_salt())) dest = fail(repeated_salt());
    if (dest) {
        (void)done.send(Accepted{std::move(ss), std::move(*dest)});
        co_return;
    }
    // The client ended before its address was complete, within the salt or after it: nothing is
    // left to drain, and its connection is closed at once.
    const bool ended = dest.error().kind == ErrorKind::UnexpectedEof;
    if (ended) dest = fail(IoError::unexpected_eof("early eof"));
    (void)done.send(fail(std::move(dest.error())));
    co_await drain_refused(ShadowsocksStream::into_inner(std::move(ss)), deadline, source, ended);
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
    std::optional<Clock::time_point> deadline;
    if (auto t = option::handshake_timeout()) deadline = Clock::now() + *t;
    auto ss = std::make_unique<ShadowsocksStream>(std::move(stream), *key_, Bytes{});
    auto [done, outcome] = AcceptOutcome::make();
    (void)common::spawn_abortable(
        co_await boost::asio::this_coro::executor,
        read_target(std::move(ss), salts_, deadline, session.source, std::move(done)));
    auto accepted = co_await outcome.recv();
    if (!accepted) co_return fail_other("accept ended without an outcome");
    if (!*accepted) co_return fail(std::move(accepted->error()));
    session.destination = std::move((*accepted)->destination);
    co_return InboundTransport{
        InboundStreamItem{std::move((*accepted)->stream), std::move(session)}};
}

Task<Result<InboundTransport>> ShadowsocksInboundDatagramHandler::handle(
    InboundDatagramPtr datagram) const {
    if (!cipher_) co_return fail(cipher_.error());
    co_return InboundTransport{InboundDatagramItem{
        std::make_unique<ShadowsocksInboundDatagram>(std::move(datagram), *cipher_, salts_),
        std::nullopt}};
}

}  // namespace vintrel::proxy::shadowsocks
