// Shadowsocks over UDP: every packet is a fresh salt and one body sealed under that salt's
// subkey with nonce zero; the body is an address (the target, or the source of a reply) and the
// payload.
#pragma once

#include <memory>
#include <string>

#include "proxy/mod.h"
#include "proxy/shadowsocks/stream.h"

namespace vintrel::proxy::shadowsocks {

// The packet codec; immutable, shared by the halves of a datagram object.
class ShadowsocksDatagramCipher {
public:
    explicit ShadowsocksDatagramCipher(ShadowsocksKey key) : key_(std::move(key)) {}
    // Unknown name: "create AEAD cipher failed: unsupported cipher: <name>".
    static Result<std::shared_ptr<const ShadowsocksDatagramCipher>> create(
        std::string_view method, std::string_view password);

    // salt + sealed plaintext; an empty plaintext gives an empty packet. Failure: "crypto error".
    Result<Bytes> encrypt_packet(ConstByteSpan plaintext) const;
    // Opens one packet in place and gives its plaintext (a part of `packet`). Shorter than the
    // salt, or than salt + tag: "short packet"; a packet that does not open: "crypto error".
    Result<ByteSpan> decrypt_packet(ByteSpan packet) const;

    // The length of the salt in front of every packet.
    std::size_t salt_len() const { return key_.key_len(); }
    // The size of the packet that carries `payload_room` payload bytes with the longest address:
    // a receive buffer is the payload's (DATAGRAM_BUFFER_SIZE), the packet around it is larger.
    std::size_t packet_room(std::size_t payload_room) const;
    // The packet for one datagram: address (SOCKS layout) and payload, sealed.
    Result<Bytes> seal_datagram(const SocksAddr& addr, ConstByteSpan payload) const;
    // Splits an opened plaintext into the address in front and the payload, which it copies to
    // the front of `out`. A payload longer than `out` fails (kind invalid input, "datagram larger
    // than the buffer"): a datagram is never handed on cut short.
    static Result<std::pair<std::size_t, SocksAddr>> take_datagram(ConstByteSpan plaintext,
                                                                   ByteSpan out);

private:
    ShadowsocksKey key_;
};
using SharedDatagramCipher = std::shared_ptr<const ShadowsocksDatagramCipher>;

class ShadowsocksOutboundDatagramHandler final : public OutboundDatagramHandler {
public:
    // Keeps the derived key, not the password; an unknown method fails each handle instead.
    ShadowsocksOutboundDatagramHandler(std::string address, std::uint16_t port,
                                       std::string_view method, std::string_view password)
        : address_(std::move(address)),
          port_(port),
          cipher_(ShadowsocksDatagramCipher::create(method, password)) {}

    ConnectAddress connect_address() const override {
        return ConnectAddress::server(Network::Udp, address_, port_);
    }
    DatagramTransportKind transport_kind() const override { return DatagramTransportKind::OverUdp; }
    // Needs a datagram transport: otherwise "invalid ss input".
    Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const override;

private:
    std::string address_;
    std::uint16_t port_;
    Result<SharedDatagramCipher> cipher_;
};

}  // namespace vintrel::proxy::shadowsocks
