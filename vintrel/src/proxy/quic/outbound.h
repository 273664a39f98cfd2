// The QUIC outbound layer: each session is one bidirectional stream of a connection to the
// configured server; held connections are tried first, a new one is made only when none gives a
// stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async_shared_mutex.h"
#include "common/resolver.h"
#include "proxy/mod.h"
#include "proxy/quic/connection.h"

namespace vintrel::proxy::quic {

// How long the first session of a new connection waits for the server to allow it a stream.
inline constexpr std::chrono::milliseconds kStreamCreditWait{2000};

class QuicOutboundStreamHandler final : public OutboundStreamHandler {
public:
    QuicOutboundStreamHandler(std::string address, std::uint16_t port,
                              std::optional<std::string> server_name,
                              std::shared_ptr<const TlsConfig> tls, common::SharedNameResolver dns)
        : address_(std::move(address)),
          port_(port),
          server_name_(std::move(server_name)),
          tls_(std::move(tls)),
          dns_(std::move(dns)),
          state_(std::make_shared<State>()) {}

    // Dials by itself.
    ConnectAddress connect_address() const override { return ConnectAddress::none(); }
    // quic_open_stream; the session, the inbound stream and any transport are not used.
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

    // Connections held now, oldest first (for tests).
    std::size_t connection_count() const;

private:
    struct State {
        common::AsyncSharedMutex lock;
        std::vector<std::shared_ptr<Connection>> connections;
        // A connection's own tasks keep it alive; once the handler is gone (the engine stops or a
        // reload replaces it) nobody opens streams on them again, so they close rather than idle
        // out. Streams still open end with them.
        ~State() {
            for (auto& c : connections) c->close();
        }
    };
    Task<Result<ProxyStreamPtr>> new_connection_stream() const;

    std::string address_;
    std::uint16_t port_;
    std::optional<std::string> server_name_;
    std::shared_ptr<const TlsConfig> tls_;
    common::SharedNameResolver dns_;
    std::shared_ptr<State> state_;
};

Result<std::unique_ptr<QuicOutboundStreamHandler>> new_quic_client_config(
    std::string address, std::uint16_t port, std::optional<std::string> server_name,
    const std::vector<std::string>& alpn, std::optional<std::string> certificate,
    common::SharedNameResolver dns);

// "lookup <address> failed: <cause>".
IoError quic_lookup_error(const std::string& address, const IoError& cause);

}  // namespace vintrel::proxy::quic
