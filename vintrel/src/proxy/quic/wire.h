// What the connection and the server endpoint share at the level of packets: sizes, our
// connection ids, the clock ngtcp2 runs on and the random bytes it takes.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vintrel::proxy::quic {

inline constexpr const char* kTarget = "vintrel::proxy::quic";
inline constexpr std::size_t kMaxPacket = 1500;
// Datagrams taken from a socket per turn of its receive loop: what has queued up is read at once,
// without a trip through the event loop per datagram, and a flood does not hold the thread.
inline constexpr std::size_t kReceiveBudget = 512;
inline constexpr std::size_t kScidLen = 18;
// Every packet for a connection of ours carries its first byte and one of our connection ids
// (a client's first Initial has at least 1200 bytes): anything shorter holds no packet of ours,
// and must not reach ngtcp2, whose decoders assert on an empty datagram.
inline constexpr std::size_t kMinPacket = 1 + kScidLen;

inline ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

inline void random_bytes(std::uint8_t* dest, std::size_t len) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

}  // namespace vintrel::proxy::quic
