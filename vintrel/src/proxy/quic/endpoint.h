// The server side of QUIC: one UDP socket, many connections told apart by their connection ids,
// with the Retry that proves a client's address and the bounds on handshakes in progress.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/abort_handle.h"
#include "common/error.h"
#include "proxy/quic/connection.h"
#include "proxy/quic/tls_config.h"

namespace vintrel::proxy::quic {

// How many connections of one endpoint may be in their handshake at once (ngtcp2 ends a
// handshake that takes longer than 10 s). Past `retry_above` a new client must first answer a
// Retry, which proves its address and costs it one round trip; past `max` no new handshake starts
// until one ends; one client address holds at most `per_address` of them.
struct HandshakeLimits {
    std::size_t retry_above = 128;
    std::size_t max = 512;
    std::size_t per_address = 128;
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
