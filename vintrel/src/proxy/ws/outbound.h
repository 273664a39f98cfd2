// The WebSocket outbound layer: opens a WebSocket connection over the stream below (TCP or TLS)
// and carries the layers above inside its binary messages.
#pragma once

#include <map>
#include <string>

#include "proxy/mod.h"

namespace vintrel::proxy::ws {

using Headers = std::map<std::string, std::string>;

// The URL of a session: "ws://" + host + target.
struct WsUrl {
    std::string host;    // as in the Host header: an IPv6 address in brackets
    std::string target;  // the request path, "/" at least
    std::string text() const { return "ws://" + host + target; }
};
// Host: the "Host" entry of `headers` (exact key), else the destination's host; `path` resolved
// against the host as a relative reference. Fails when the two do not make a URL.
Result<WsUrl> ws_url(const Headers& headers, const std::string& path, const SocksAddr& destination);

// The upgrade request for `url` with `key` as Sec-WebSocket-Key: the configured headers (but no
// "HOST" in any case) replace ours of the same name, and a non-empty `user_agent` sets
// User-Agent. A header name or value that may not go on the wire fails the request.
Result<std::string> build_ws_request(const WsUrl& url, const Headers& headers, std::string_view key,
                                     std::string_view user_agent);

class WebSocketOutboundStreamHandler final : public OutboundStreamHandler {
public:
    WebSocketOutboundStreamHandler(std::string path, Headers headers)
        : path_(std::move(path)), headers_(std::move(headers)) {}

    ConnectAddress connect_address() const override { return ConnectAddress::chained(); }
    // ws_connect; the inbound stream is not used.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    std::string path_;
    Headers headers_;
};

}  // namespace vintrel::proxy::ws
