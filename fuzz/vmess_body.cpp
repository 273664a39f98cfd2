// A VMess server's answer past its encryption: the harness encrypts the response header and seals
// the chunks the input describes under a fixed session, as a server does, so the fuzzer reaches
// what follows the ciphers (the header's command, chunk lengths, padding, the end chunk, a stream
// cut anywhere) instead of failing every tag.
//   input: cipher (1 byte: aes-128-gcm, chacha20-poly1305), read kind (1 byte: even a byte stream,
//          odd datagrams), piece size of the server's reads (1 byte), bytes cut from the end of the
//          wire (1 byte), the response header: first byte XOR the session's (1: 0 is right), option
//          (1), command (1), command length n (1), n command bytes; then chunks, each: payload
//          length n (2), n payload bytes, the declared length's difference from the true one (1,
//          signed: 0 is right)
#include "common/aead.h"
#include "common/crypto.h"
#include "proxy/vmess/header.h"
#include "proxy/vmess/stream.h"
#include "support/harness.h"

using namespace vintrel;
using namespace vintrel::proxy::vmess;

namespace {

constexpr std::string_view kCiphers[] = {"aes-128-gcm", "chacha20-poly1305"};

VMessSessionKeys fixed_keys() {
    VMessSessionKeys k;
    for (std::uint8_t i = 0; i < 16; ++i) {
        k.request_body_key[i] = i;
        k.request_body_iv[i] = static_cast<std::uint8_t>(16 + i);
    }
    k.response_header = 32;
    k.response_body_key = common::crypto::md5(k.request_body_key);
    k.response_body_iv = common::crypto::md5(k.request_body_iv);
    return k;
}

template <class T>
T must(Result<T> r) {
    if (!r) fuzz::crash("cannot set up the session");
    return std::move(*r);
}

Bytes server_wire(const VMessSessionKeys& keys, std::string_view security, fuzz::Input& in) {
    auto cfb =
        must(common::crypto::Aes128Cfb::create(keys.response_body_key, keys.response_body_iv,
                                               common::crypto::Aes128Cfb::Direction::Encrypt));
    Bytes wire{static_cast<std::uint8_t>(keys.response_header ^ in.byte()), in.byte(), in.byte()};
    const auto command = in.take(in.byte());
    wire.push_back(static_cast<std::uint8_t>(command.size()));
    wire.insert(wire.end(), command.begin(), command.end());
    if (!cfb.apply(wire)) fuzz::crash("cannot encrypt the header");

    auto enc = must(vmess_cipher_by_name(security, keys.response_body_key, keys.response_body_iv));
    ShakeSizeParser sizes(keys.response_body_iv);
    while (!in.empty()) {
        const auto payload = in.take(in.u16());
        const auto error = static_cast<std::int8_t>(in.byte());
        const std::size_t padding = sizes.next_size_mask() & 0x3F;
        const std::size_t declared = payload.size() + common::kAeadTagLen + padding + error;
        const std::size_t at = wire.size();
        wire.resize(at + 2);
        sizes.mask_size(declared, std::span<std::uint8_t, 2>(wire.data() + at, 2));
        Bytes body(payload.begin(), payload.end());
        body.resize(payload.size() + common::kAeadTagLen);
        const auto nonce = common::next_vmess_nonce(std::get<common::VMessNonce>(enc.nonce));
        if (!enc.key.seal(nonce, {}, ByteSpan(body).first(payload.size()),
                          std::span<std::uint8_t, 16>(body.data() + payload.size(), 16)))
            fuzz::crash("cannot seal");
        body.resize(body.size() + padding, 0x5A);
        wire.insert(wire.end(), body.begin(), body.end());
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const auto security = kCiphers[in.byte() % std::size(kCiphers)];
    const bool datagrams = in.byte() % 2 == 1;
    const std::size_t piece = in.byte();
    const std::size_t cut = in.byte();

    static const VMessSessionKeys keys = fixed_keys();
    Bytes wire = server_wire(keys, security, in);
    wire.resize(wire.size() - std::min(cut, wire.size()));

    boost::asio::io_context io;
    VMessStream stream(
        fuzz::scripted(wire, piece),
        must(vmess_cipher_by_name(security, keys.request_body_key, keys.request_body_iv)),
        must(vmess_cipher_by_name(security, keys.response_body_key, keys.response_body_iv)),
        ShakeSizeParser(keys.request_body_iv), ShakeSizeParser(keys.response_body_iv), keys);
    if (!datagrams) {
        fuzz::read_all(io, stream);
        return 0;
    }
    Bytes buf(2048);  // shorter than the longest chunk: the rest of one is dropped
    for (int i = 0; i < 1 << 16; ++i) {
        auto n = fuzz::finish(io, stream.read_datagram(buf));
        if (!n || *n == 0) break;
        if (*n > buf.size()) fuzz::crash("a datagram longer than its buffer");
    }
    return 0;
}
