/*
 * Seals and opens Shadowsocks UDP packets and runs an outbound datagram flow over them. A packet
 * is a random salt followed by the encrypted address and payload and their tag. Salt and master
 * key give each packet its own cipher, so packets can be lost or reordered without harming others.
 * Handling a session wraps the given transport; splitting the wrapper gives a half that seals
 * towards the server and a half that opens replies, both sharing one const cipher.
 */
#include "proxy/shadowsocks/datagram.h"

#include <cstring>

#include "common/log.h"

namespace vintrel::proxy::shadowsocks {

namespace {

constexpr const char* kCodecTarget = "vintrel::proxy::shadowsocks::shadow";
constexpr const char* kOutboundTarget = "vintrel::proxy::shadowsocks::outbound::datagram";

IoError crypto_error() {
    return IoError::other("crypto error");
}
IoError short_packet() {
    return IoError::other("short packet");
}

}  // namespace

Result<SharedDatagramCipher> ShadowsocksDatagramCipher::create(std::string_view method,
                                                               std::string_view password) {
    auto key = ShadowsocksKey::create(method, password);
    if (!key) return fail(std::move(key.error()));
    return std::make_shared<const ShadowsocksDatagramCipher>(std::move(*key));
}

Result<Bytes> ShadowsocksDatagramCipher::encrypt_packet(ConstByteSpan plaintext) const {
    // Empty input gives an empty result, not a sealed empty packet. seal_datagram does not end
    // here, as its plaintext starts with an address.
    if (plaintext.empty()) return Bytes{};
    const std::size_t kl = key_.key_len();
    // The salt is as long as the key: a 32-byte key, 100 bytes of plaintext and a 16-byte tag make
    // 148 bytes.
    Bytes packet(kl + plaintext.size() + common::kAeadTagLen);
    ByteSpan salt = ByteSpan(packet).first(kl);
    // A fresh random salt per packet; without one the packet is not sent at all.
    if (!common::crypto::random_bytes(salt)) return fail(crypto_error());
    auto cipher = shadowsocks_subkey_cipher(key_.algorithm, key_.master_key, salt);
    if (!cipher) return fail(crypto_error());
    std::memcpy(packet.data() + kl, plaintext.data(), plaintext.size());
    // Seals in place, over the plaintext and the room left for the tag behind it. The salt stays
    // readable, because the receiver needs it to derive the same subkey.
    if (!common::aead_seal_in_place(*cipher, ByteSpan(packet).subspan(kl)))
        return fail(crypto_error());
    return packet;
}

// Opens in place and returns a view into the packet, so the result lasts only as long as the
// caller's buffer, whose contents are overwritten.
Result<ByteSpan> ShadowsocksDatagramCipher::decrypt_packet(ByteSpan packet) const {
    const std::size_t kl = key_.key_len();
    if (packet.size() < kl) return fail(short_packet());
    auto cipher = shadowsocks_subkey_cipher(key_.algorithm, key_.master_key, packet.first(kl));
    if (!cipher) return fail(crypto_error());
    ByteSpan body = packet.subspan(kl);
    // Keeps the subtraction at the end from wrapping. A body of exactly one tag passes this check
    // and, if it opens, gives an empty plaintext.
    if (body.size() < common::kAeadTagLen) {
        VLOG_DEBUG(kCodecTarget, "buffer size {}", body.size());
        return fail(short_packet());
    }
    if (!common::aead_open(*cipher, body)) return fail(crypto_error());
    return body.first(body.size() - common::kAeadTagLen);
}

Result<Bytes> ShadowsocksDatagramCipher::seal_datagram(const SocksAddr& addr,
                                                       ConstByteSpan payload) const {
    Bytes plaintext;
    plaintext.reserve(socks_addr_size(addr) + payload.size());
    // The address goes in front of the payload and is sealed with it; the server learns the
    // destination from there.
    write_socks_addr(addr, plaintext, SocksAddrWireForm::PortLast);
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    auto packet = encrypt_packet(plaintext);
    if (!packet) return fail(crypto_error());
    return packet;
}

std::size_t ShadowsocksDatagramCipher::packet_room(std::size_t payload_room) const {
    // A domain address: type, length, 255 bytes of name, port.
    constexpr std::size_t kLongestAddress = 1 + 1 + 255 + 2;
    // The largest packet whose payload still fits: with a 32-byte key, 1500 bytes of payload and a
    // 16-byte tag, 32 + 259 + 1500 + 16 = 1807.
    return key_.key_len() + kLongestAddress + payload_room + common::kAeadTagLen;
}

Result<std::pair<std::size_t, SocksAddr>> ShadowsocksDatagramCipher::take_datagram(
    ConstByteSpan plaintext, ByteSpan out) {
    auto addr = socks_addr_from_bytes(plaintext);
    if (!addr) return fail(std::move(addr.error()));
    // The payload starts right after the encoded address; an empty payload is valid and gives a
    // size of 0.
    auto payload = plaintext.subspan(socks_addr_size(*addr));
    const std::size_t n = payload.size();
    // Refused whole rather than cut short. The receive half relies on this error kind to drop the
    // packet and go on.
    if (n > out.size()) return fail(ErrorKind::InvalidInput, "datagram larger than the buffer");
    // memmove, so that out may overlap the plaintext.
    if (n > 0) std::memmove(out.data(), payload.data(), n);
    return std::pair<std::size_t, SocksAddr>{n, std::move(*addr)};
}

// ---- Outbound datagram ------------------------------------------------------------------------

namespace {

class ShadowsocksOutboundDatagramRecvHalf final : public OutboundDatagramRecvHalf {
public:
    ShadowsocksOutboundDatagramRecvHalf(OutboundDatagramRecvHalfPtr inner,
                                        SharedDatagramCipher cipher,
                                        std::optional<SocksAddr> domain_destination)
        : inner_(std::move(inner)),
          cipher_(std::move(cipher)),
          domain_destination_(std::move(domain_destination)) {}

    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        const std::size_t room = cipher_->packet_room(buf.size());
        // Sized from the caller's buffer, so a packet whose payload fits there is received whole.
        // The buffer is kept between calls and refilled only when that size changes.
        if (packet_.size() != room) packet_.assign(room, 0);
        for (;;) {
            auto got = co_await inner_->recv_from(packet_);
            // A failure of the transport itself goes to the caller at once; the loop is for
            // skipping packets.
            if (!got) co_return fail(std::move(got.error()));
            // The socket takes packets from anyone: one that does not open is a stranger's and
            // must not end the flow.
            auto plain = cipher_->decrypt_packet(ByteSpan(packet_).first(got->first));
            if (!plain) {
                VLOG_DEBUG(kOutboundTarget, "dropped a {}-byte datagram from {}: {}", got->first,
                           format_socks_addr(got->second), plain.error().message);
                continue;
            }
            auto d = ShadowsocksDatagramCipher::take_datagram(*plain, buf);
            if (!d && d.error().kind == ErrorKind::InvalidInput) {
                VLOG_DEBUG(kOutboundTarget, "dropped a {}-byte datagram from {}: {}", got->first,
                           format_socks_addr(got->second), d.error().message);
                continue;
            }
            // An unpacking error of any other kind is returned to the caller, not skipped.
            if (!d) co_return fail(std::move(d.error()));
            // A session towards a name sees every reply come from that name.
            if (domain_destination_) d->second = *domain_destination_;
            co_return std::move(*d);
        }
    }

private:
    OutboundDatagramRecvHalfPtr inner_;
    SharedDatagramCipher cipher_;
    std::optional<SocksAddr> domain_destination_;
    Bytes packet_;
};

class ShadowsocksOutboundDatagramSendHalf final : public OutboundDatagramSendHalf {
public:
    ShadowsocksOutboundDatagramSendHalf(OutboundDatagramSendHalfPtr inner,
                                        SharedDatagramCipher cipher, SocksAddr server)
        : inner_(std::move(inner)), cipher_(std::move(cipher)), server_(std::move(server)) {}

    // Reports the packet's size, as the socket does.
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
        // The target travels sealed inside the packet, while the packet itself is addressed to the
        // server.
        auto packet = cipher_->seal_datagram(target, buf);
        if (!packet) co_return fail(std::move(packet.error()));
        // Awaited here because the packet lives in this coroutine's frame and must last until the
        // send is done.
        co_return co_await inner_->send_to(*packet, server_);
    }
    Task<Result<void>> close() override { co_return co_await inner_->close(); }

private:
    OutboundDatagramSendHalfPtr inner_;
    SharedDatagramCipher cipher_;
    SocksAddr server_;
};

class ShadowsocksOutboundDatagram final : public OutboundDatagram {
public:
    ShadowsocksOutboundDatagram(OutboundDatagramPtr inner, SharedDatagramCipher cipher,
                                SocksAddr server, std::optional<SocksAddr> domain_destination)
        : inner_(std::move(inner)),
          cipher_(std::move(cipher)),
          server_(std::move(server)),
          domain_destination_(std::move(domain_destination)) {}

    // Meant for one call: the server address and the destination are moved into the halves, while
    // the cipher is shared.
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override {
        auto [r, s] = inner_->split();
        return {std::make_unique<ShadowsocksOutboundDatagramRecvHalf>(
                    std::move(r), cipher_, std::move(domain_destination_)),
                std::make_unique<ShadowsocksOutboundDatagramSendHalf>(std::move(s), cipher_,
                                                                      std::move(server_))};
    }

private:
    OutboundDatagramPtr inner_;
    SharedDatagramCipher cipher_;
    SocksAddr server_;
    std::optional<SocksAddr> domain_destination_;
};

}  // namespace

Task<Result<OutboundDatagramPtr>> ShadowsocksOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport> transport) const {
    auto server = socks_addr_from_host_port(address_, port_);
    if (!server) co_return fail(std::move(server.error()));
    // The order matters: std::get is reached only once the variant is known to hold a datagram
    // transport, and a null one is refused too.
    if (!transport || !std::holds_alternative<OutboundDatagramPtr>(*transport) ||
        !std::get<OutboundDatagramPtr>(*transport)) {
        co_return fail_other("invalid ss input");
    }
    // Holds either the cipher or the error from making it, so a refused method or password fails
    // each session that gets this far.
    if (!cipher_) co_return fail(cipher_.error());
    std::optional<SocksAddr> domain_destination;
    // Left empty for an IP destination, so replies then keep the address found in each packet.
    if (session.destination.is_domain()) domain_destination = session.destination;
    co_return std::make_unique<ShadowsocksOutboundDatagram>(
        std::move(std::get<OutboundDatagramPtr>(*transport)), *cipher_, std::move(*server),
        std::move(domain_destination));
}

}  // namespace vintrel::proxy::shadowsocks
