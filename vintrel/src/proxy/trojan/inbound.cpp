/*
 * Serves the accepting end of the protocol: a client's stream is read up to the end of its request
 * head, then passed on as it is or wrapped as a datagram object. The head is consumed strictly in
 * wire order, so that the next unread byte is the first of the payload. For UDP the one stream is
 * shared by a receive half, which unpacks frames, and a send half, which packs replies into them.
 */
#include "proxy/trojan/inbound.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "common/log.h"
#include "proxy/trojan/protocol.h"

namespace vintrel::proxy::trojan {

namespace {

constexpr const char* kStreamTarget = "vintrel::proxy::trojan::inbound::stream";
// SHA-224 gives 28 bytes, written as two hex digits each: 56 characters. Stored keys must be at
// least this long, since `knows_key` reads this many bytes from each.
constexpr std::size_t kKeyLength = 56;

// The receive half only reads the stream and the send half only writes it, which a ProxyStream
// allows from two tasks at once.
using SharedStream = std::shared_ptr<ProxyStream>;

class TrojanInboundDatagramRecvHalf final : public InboundDatagramRecvHalf {
public:
    TrojanInboundDatagramRecvHalf(SharedStream stream, DatagramSource source)
        : stream_(std::move(stream)), source_(std::move(source)) {}

    Task<std::expected<InboundDatagramPacket, DatagramRecvError>> recv_from(ByteSpan buf) override {
        // The reader keeps bytes received beyond this frame for the next call, so it has to live
        // as long as the half does.
        auto frame = co_await reader_.read_frame(*stream_, buf);
        // The stream carries only this one client: whatever broke it ends the association.
        if (!frame)
            co_return std::unexpected(
                DatagramRecvError{DatagramRecvError::Kind::Fatal, frame.error()});
        VLOG_TRACE(kStreamTarget, "trojan inbound received UDP {} bytes for {}", frame->first,
                   format_socks_addr(frame->second));
        // The source is the one fixed when the association was opened; the address inside the
        // frame is where the client wants the datagram sent.
        co_return InboundDatagramPacket{frame->first, source_, std::move(frame->second)};
    }

private:
    SharedStream stream_;
    DatagramSource source_;
    UdpFrameReader reader_;
};

class TrojanInboundDatagramSendHalf final : public InboundDatagramSendHalf {
public:
    explicit TrojanInboundDatagramSendHalf(SharedStream stream) : stream_(std::move(stream)) {}

    // The client address is not used: there is only one client on the stream.
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& src,
                                      const SocketAddr&) override {
        VLOG_TRACE(kStreamTarget, "trojan inbound send UDP {} bytes for {}", buf.size(),
                   format_socks_addr(src));
        Bytes frame;
        if (auto r = append_udp_frame(frame, src, buf); !r) co_return fail(std::move(r.error()));
        if (auto w = co_await write_all(*stream_, frame); !w) co_return fail(std::move(w.error()));
        // A reply must not wait in a buffering layer below for the next one.
        if (auto f = co_await stream_->flush(); !f) co_return fail(std::move(f.error()));
        // Counts the payload alone, without the address, length and separator framed around it.
        co_return buf.size();
    }

    Task<Result<void>> close() override { co_return co_await stream_->shutdown(); }

private:
    SharedStream stream_;
};

class TrojanInboundDatagram final : public InboundDatagram {
public:
    TrojanInboundDatagram(ProxyStreamPtr stream, DatagramSource source)
        : stream_(std::move(stream)), source_(std::move(source)) {}

    // Both halves copy the shared pointer, so the stream lives until its last holder is gone.
    std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> split() override {
        return {std::make_unique<TrojanInboundDatagramRecvHalf>(stream_, source_),
                std::make_unique<TrojanInboundDatagramSendHalf>(stream_)};
    }
    Result<boost::asio::ip::udp::socket> into_socket() override {
        return fail_other("stream transport");
    }

private:
    SharedStream stream_;
    DatagramSource source_;
};

}  // namespace

// Keeps the order of first appearance: passwords "a", "b", "a" give two keys, that of "a" first.
std::vector<std::string> trojan_password_keys(const std::vector<std::string>& passwords) {
    std::vector<std::string> keys;
    for (const auto& p : passwords) {
        auto key = trojan_password_key(p);
        if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
    }
    return keys;
}

bool TrojanInboundStreamHandler::knows_key(ConstByteSpan key) const {
    // The comparison below reads exactly 56 bytes from `key`, so any other length has to be turned
    // away first.
    if (key.size() != kKeyLength) return false;
    bool found = false;
    // `|=` does not short-circuit, so the loop goes on after a match. With no keys configured the
    // result stays false and every client is refused.
    for (const auto& k : keys_) found |= CRYPTO_memcmp(k.data(), key.data(), kKeyLength) == 0;
    return found;
}

Task<Result<InboundTransport>> TrojanInboundStreamHandler::handle(Session session,
                                                                  ProxyStreamPtr stream) const {
    std::array<std::uint8_t, kKeyLength> key{};
    if (auto r = co_await read_exact(*stream, key); !r) co_return fail(std::move(r.error()));
    // Checked before anything more is read, so the address of a client with an unknown key is
    // never parsed.
    if (!knows_key(key)) co_return fail_other("invalid key");
    // "\r\n" and the command; the separator is not examined.
    std::array<std::uint8_t, 3> command{};
    if (auto r = co_await read_exact(*stream, command); !r) co_return fail(std::move(r.error()));
    auto target = co_await read_socks_addr(*stream);
    if (!target) {
        // A head cut short anywhere is one story for the log: the client stopped early.
        if (target.error().kind == ErrorKind::UnexpectedEof)
            co_return fail(IoError::unexpected_eof("early eof"));
        co_return fail(std::move(target.error()));
    }
    // These two bytes must be taken off the stream although their value is ignored; left there,
    // they would become the first payload bytes or the start of the first UDP frame.
    std::array<std::uint8_t, 2> separator{};
    if (auto r = co_await read_exact(*stream, separator); !r) co_return fail(std::move(r.error()));

    switch (command[2]) {
        case kCommandConnect:
            session.destination = std::move(*target);
            co_return InboundTransport{InboundStreamItem{std::move(stream), std::move(session)}};
        case kCommandUdpAssociate: {
            session.destination = std::move(*target);
            session.network = Network::Udp;
            // Copied out of the session before the session is moved into the result below.
            DatagramSource source{session.source, session.stream_id};
            InboundDatagramPtr datagram =
                std::make_unique<TrojanInboundDatagram>(std::move(stream), std::move(source));
            co_return InboundTransport{
                InboundDatagramItem{std::move(datagram), std::move(session)}};
        }
        // An unknown command is refused only here, after the whole head has been read.
        default: co_return fail_other("invalid command");
    }
}

}  // namespace vintrel::proxy::trojan
