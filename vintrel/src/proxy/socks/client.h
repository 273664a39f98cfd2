// The client side of SOCKS5 (RFC 1928, with the RFC 1929 user name and password sub-negotiation):
// CONNECT and UDP ASSOCIATE over a given stream, and the framing of datagrams for a server's relay.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "session.h"

#include <optional>
#include <string>

namespace vintrel::proxy::socks {

struct Credentials {
    std::string username;
    std::string password;
};

// Greets the server (offering user name and password only when `auth` is given) and asks it to
// connect to `target`; on success the stream carries the tunnel. A domain target travels as a name
// so that the server resolves it. Nothing past the server's reply is read.
Task<Result<void>> client_connect(ProxyStream& stream, const SocksAddr& target,
                                  const std::optional<Credentials>& auth);

// Greets the server without credentials and asks for a UDP association for any client address
// (0.0.0.0 port 0). Returns the relay address of the server's reply, as given.
Task<Result<SocksAddr>> client_udp_associate(ProxyStream& stream);

}  // namespace vintrel::proxy::socks
