// The road by which an outbound is set up: the host's look-up and dial, the transport an
// outbound's connect address asks for, and the handler's handshake over it, bounded as a whole.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "common/resolver.h"
#include "proxy/dial.h"
#include "proxy/mod.h"
#include "session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vintrel::proxy {

// The one routine by which the engine opens an outbound TCP connection to a host name or IP
// literal: resolves it (direct lookup), dials with dial_addresses, and moves the address that worked to the
// front of the host's DNS cache entry.
Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const common::SharedNameResolver& dns,
                                                 const std::string& host, std::uint16_t port);
Task<Result<ProxyStreamPtr>> connect_tcp_to_host(const common::SharedNameResolver& dns,
                                                 const std::string& host, std::uint16_t port,
                                                 DialPolicy policy);

// The transport an outbound's stream side asks for (null: nothing dialled).
Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session,
                                                     const common::SharedNameResolver& dns,
                                                     const OutboundStreamHandler& handler);
Task<Result<ProxyStreamPtr>> connect_stream_outbound(const Session& session,
                                                     const common::SharedNameResolver& dns,
                                                     const OutboundHandler& handler);

// The transport an outbound's datagram side asks for (nothing: nothing opened).
Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundDatagramHandler& handler);
Task<Result<std::optional<OutboundTransport>>> connect_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns, const OutboundHandler& handler);

// The one road by which a session's outbound is set up: the transport its connect address asks for
// and the handler's handle over it (TLS, the protocol's head, every layer of a chain), bounded as a
// whole by `deadline` counted from the start ("outbound handshake timed out", kind timed out).
// The stream form also watches `client` (may be null) meanwhile: when the client goes away the
// set-up ends at once with the client's error; whatever the watch read stays in `client`, which
// may come back wrapped so that it hands those bytes out first.
Task<Result<ProxyStreamPtr>> setup_stream_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundStreamHandler& handler, ProxyStreamPtr& client,
    std::optional<std::chrono::steady_clock::duration> deadline);
// `transport_ready` (may be empty) runs once the transport is there, just before handle.
Task<Result<OutboundDatagramPtr>> setup_datagram_outbound(
    const Session& session, const common::SharedNameResolver& dns,
    const OutboundDatagramHandler& handler,
    std::optional<std::chrono::steady_clock::duration> deadline,
    std::function<void()> transport_ready = {});

}  // namespace vintrel::proxy
