// The WebSocket inbound: accepts the upgrade on the accepted stream when its path is ours, takes
// the client address a forwarding proxy announces, and hands the connection on as a byte stream.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/mod.h"

namespace vintrel::proxy::ws {

// The client address of a forwarded-for value: the items split at "," and trimmed are read as IP
// addresses in order up to the first that is not one; the last one read counts. Nothing when the
// value is not plain visible ASCII or its first item is no address.
std::optional<boost::asio::ip::address> forwarded_address(std::string_view value);

class WebSocketInboundStreamHandler final : public InboundStreamHandler {
public:
    explicit WebSocketInboundStreamHandler(std::string path) : path_(std::move(path)) {}

    // A request for another path is answered with 404 and fails the handshake.
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

private:
    std::string path_;
};

}  // namespace vintrel::proxy::ws
