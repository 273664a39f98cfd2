// Shadowsocks past its encryption: the harness seals what the input describes under a known
// password, so the fuzzer reaches what follows the AEAD layer (chunk lengths, empty chunks, the
// target address in front, a stream cut anywhere) instead of failing every tag.
//   input: mode (1 byte: 0 a server's stream to our client, 1 a client's stream to the inbound,
//          2 one datagram), cipher (1 byte: aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305),
//          piece size of the peer's reads (1 byte), bytes cut from the end of the wire (1 byte),
//          then for a stream its chunks, each: declared length (2), payload length n (2), n
//          payload bytes; for a datagram its plaintext (target address, payload)
#include "proxy/shadowsocks/datagram.h"
#include "proxy/shadowsocks/inbound.h"
#include "proxy/shadowsocks/stream.h"
#include "support/harness.h"

using namespace vintrel;
using namespace vintrel::proxy::shadowsocks;

namespace {

constexpr std::string_view kPassword = "fuzz";
constexpr std::string_view kMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

void seal_onto(Bytes& wire, common::AeadCipher& cipher, ConstByteSpan plain) {
    Bytes block(plain.begin(), plain.end());
    if (!common::aead_seal(cipher, block)) fuzz::crash("cannot seal");
    wire.insert(wire.end(), block.begin(), block.end());
}

// The salt, then each chunk as a peer seals it; a declared length other than the payload's makes
// the two disagree, as a broken or hostile peer would.
Bytes stream_wire(std::string_view method, fuzz::Input& in) {
    auto key = ShadowsocksKey::create(method, kPassword);
    if (!key) fuzz::crash("cannot make the key");
    Bytes wire(key->key_len());
    for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(i + 1);
    auto cipher = shadowsocks_subkey_cipher(key->algorithm, key->master_key, wire);
    if (!cipher) fuzz::crash("cannot make the subkey");
    while (!in.empty()) {
        const auto declared = in.u16();
        const auto payload = in.take(in.u16());
        const std::uint8_t length[2] = {static_cast<std::uint8_t>(declared >> 8),
                                        static_cast<std::uint8_t>(declared)};
        seal_onto(wire, *cipher, length);
        seal_onto(wire, *cipher, payload);
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const auto mode = in.byte() % 3;
    const auto method = kMethods[in.byte() % std::size(kMethods)];
    const std::size_t piece = in.byte();
    const std::size_t cut = in.byte();

    boost::asio::io_context io;
    if (mode == 2) {
        auto cipher = ShadowsocksDatagramCipher::create(method, kPassword);
        if (!cipher) fuzz::crash("cannot make the datagram cipher");
        auto packet = (*cipher)->encrypt_packet(in.rest());
        if (!packet) return 0;
        packet->resize(packet->size() - std::min(cut, packet->size()));
        auto plain = (*cipher)->decrypt_packet(*packet);
        if (!plain) return 0;
        Bytes out(packet->size());
        auto d = ShadowsocksDatagramCipher::take_datagram(*plain, out);
        if (d && d->first > out.size()) fuzz::crash("a payload longer than the packet");
        return 0;
    }
    Bytes wire = stream_wire(method, in);
    wire.resize(wire.size() - std::min(cut, wire.size()));
    if (mode == 0) {
        auto stream = new_shadowsocks_stream(fuzz::scripted(wire, piece), method, kPassword);
        if (!stream) fuzz::crash("cannot make the stream");
        fuzz::read_all(io, **stream);
        return 0;
    }
    (void)fuzz::accept(io, ShadowsocksInboundStreamHandler(method, kPassword), wire, piece);
    return 0;
}
