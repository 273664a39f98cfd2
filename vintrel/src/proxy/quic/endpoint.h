// The server side of QUIC: one UDP socket, many connections told apart by their connection ids,
// with the Retry that proves a client's address and the bounds on handshakes in progress.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/abort_handle.h"
#include "common/error.h"
#include "proxy/quic/connection.h"
#include "proxy/quic/tls_config.h"

namespace vintrel::proxy::quic {

// How many connections of one endpoint may be in their handshake at once (ngtcp2 ends a
// handshake that takes longer than 10 s). Past `retry_above` (the node under pressure, well before
// it is full) every new client must first answer a Retry, which proves its address and costs it
// one round trip, so that forged and silent sources take no slot; one client address holds at
// most `per_address` of them, one network (an IPv4 /24, an IPv6 /64) `per_network`. Past `max` a
// client that proved its address takes the place of the handshake that did not and has waited
// longest; without one, no new handshake starts until one ends. While the node is under pressure a
// handshake whose client never proved its address gives its slot up after `unproven_for`.
struct HandshakeLimits {
    std::size_t retry_above = 32;
    std::size_t max = 512;
    std::size_t per_address = 128;
    std::size_t per_network = 128;
    std::chrono::steady_clock::duration unproven_for = std::chrono::seconds(2);
};

// Every connection whose handshake completes is handed to `on_connection`. The endpoint's receive
// loop runs until the returned handle is aborted or dropped; the connections end with it.
class Endpoint final {
public:
    static Result<common::AbortOnDrop> serve(
        boost::asio::ip::udp::socket socket, std::shared_ptr<const TlsConfig> tls,
        std::function<void(std::shared_ptr<Connection>)> on_connection,
        HandshakeLimits limits = {});
};

}  // namespace vintrel::proxy::quic
