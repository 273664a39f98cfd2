// The TCP side of the SOCKS5 inbound: RFC 1928 without authentication, commands CONNECT and
// UDP ASSOCIATE.
#pragma once

#include "proxy/mod.h"
#include "proxy/socks/inbound/associations.h"

#include <memory>

namespace vintrel::proxy::socks::inbound {

class SocksInboundStreamHandler final : public InboundStreamHandler {
public:
    explicit SocksInboundStreamHandler(std::shared_ptr<AssociationTable> associations)
        : associations_(std::move(associations)) {}

    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

private:
    std::shared_ptr<AssociationTable> associations_;
};

// The handshake. CONNECT returns the stream with the requested destination; UDP ASSOCIATE
// answers with the control connection's local address (the relay shares the listener's address
// and port), keeps the connection open in a task of its own for as long as the client does, and
// returns Empty. Nothing beyond the request is read.
Task<Result<InboundTransport>> socks5_accept(Session session, ProxyStreamPtr stream,
                                             std::shared_ptr<AssociationTable> associations);

}  // namespace vintrel::proxy::socks::inbound
