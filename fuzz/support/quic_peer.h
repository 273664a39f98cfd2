// What the harnesses that play a QUIC peer themselves share: QUIC version 1 packet protection (the
// keys of one direction from its secret by HKDF-Expand-Label over SHA-256, AES-128-GCM payloads
// with the packet number in the nonce, the AES-ECB header protection mask; RFC 9001, section 5),
// and the wait for the engine to take in what was sent to it.
#pragma once

#include <openssl/evp.h>
#include <sys/ioctl.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/harness.h"

namespace vintrel::fuzz::quic {

inline Bytes hmac_sha256(ConstByteSpan key, ConstByteSpan data) {
    Bytes out(32);
    std::size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                   data.size(), out.data(), out.size(), &len))
        crash("HMAC failed");
    return out;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context, for outputs of one hash block.
inline Bytes expand_label(ConstByteSpan secret, std::string_view label, std::size_t len) {
    const std::string full = "tls13 " + std::string(label);
    Bytes info{0, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    info.push_back(1);
    Bytes out = hmac_sha256(secret, info);
    out.resize(len);
    return out;
}

// A QUIC variable-length integer in its shortest form.
inline void append_varint(Bytes& out, std::uint64_t v) {
    std::size_t len = 8;
    std::uint8_t bits = 0xc0;
    if (v < 64) {
        len = 1;
        bits = 0;
    } else if (v < 16384) {
        len = 2;
        bits = 0x40;
    } else if (v < (1u << 30)) {
        len = 4;
        bits = 0x80;
    }
    for (std::size_t i = len; i-- > 0;) {
        auto b = static_cast<std::uint8_t>(v >> (8 * i));
        if (i == len - 1) b |= bits;
        out.push_back(b);
    }
}

// The AES-128-GCM keys of one direction.
struct PacketKeys {
    Bytes key, iv, hp;

    PacketKeys() = default;
    explicit PacketKeys(ConstByteSpan secret)
        : key(expand_label(secret, "quic key", 16)),
          iv(expand_label(secret, "quic iv", 12)),
          hp(expand_label(secret, "quic hp", 16)) {}
    bool empty() const { return key.empty(); }
};

// Appends `plain` sealed under `keys` for packet number `pn`, with all of `packet` (the header,
// its packet number included) as the associated data.
inline void seal(Bytes& packet, const PacketKeys& keys, std::uint64_t pn, ConstByteSpan plain) {
    constexpr std::size_t kTag = 16;
    Bytes nonce = keys.iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
    Bytes sealed(plain.size() + kTag);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    if (!EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data()) ||
        !EVP_EncryptUpdate(ctx, nullptr, &n, packet.data(), static_cast<int>(packet.size())) ||
        !EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size())) ||
        !EVP_EncryptFinal_ex(ctx, sealed.data() + n, &fin) ||
        !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, sealed.data() + plain.size()))
        crash("AES-GCM failed");
    EVP_CIPHER_CTX_free(ctx);
    packet.insert(packet.end(), sealed.begin(), sealed.end());
}

// The header protection mask for the 16-byte sample at `sample`.
inline std::array<std::uint8_t, 16> hp_mask(const PacketKeys& keys, const std::uint8_t* sample) {
    std::array<std::uint8_t, 32> out{};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr) ||
        !EVP_EncryptUpdate(ctx, out.data(), &n, sample, 16))
        crash("header protection failed");
    EVP_CIPHER_CTX_free(ctx);
    std::array<std::uint8_t, 16> mask{};
    std::copy_n(out.begin(), 16, mask.begin());
    return mask;
}

// Applies (or removes) header protection: the low bits of the first byte (4 of a long header, 5
// of a short one) and the `pn_len` bytes of the packet number at `pn_at`.
inline void protect_header(Bytes& packet, const PacketKeys& keys, std::size_t pn_at,
                           std::size_t pn_len) {
    const auto mask = hp_mask(keys, packet.data() + pn_at + 4);
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
    for (std::size_t i = 0; i < pn_len; ++i) packet[pn_at + i] ^= mask[1 + i];
}

// Runs `io` until the engine has read every datagram waiting on its socket `fd` (a duplicate of
// its descriptor, so that the harness sees what it has not read yet) and done what they started.
inline void settle_socket(boost::asio::io_context& io, int fd) {
    const auto pending = [fd] {
        int n = 0;
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
    };
    for (int i = 0; i < 1000; ++i) {
        settle(io);
        if (pending() == 0) break;
        io.restart();
        io.run_for(std::chrono::milliseconds(1));
    }
    settle(io);
}

}  // namespace vintrel::fuzz::quic
