// The engine's QUIC connections on ngtcp2 and GnuTLS: one small interface (open a stream, accept a
// stream, close) that the outbound and the inbound share. ngtcp2 only builds and parses packets;
// the socket I/O, the expiry timer, the write loop, the stream buffers with their flow-control
// credit, the connection ids and the server's demultiplexing are ours, all on the engine's
// executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/abort_handle.h"
#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/proxy_stream.h"

namespace vintrel::proxy::quic {

// Transport settings that ngtcp2 leaves at 0 (see the README).
inline constexpr std::uint64_t QUIC_CLIENT_MAX_BIDI_STREAMS = 64;
inline constexpr std::uint64_t QUIC_SERVER_MAX_BIDI_STREAMS = 100;
inline constexpr std::chrono::milliseconds QUIC_CLIENT_MAX_IDLE_TIMEOUT{300000};
inline constexpr std::chrono::milliseconds QUIC_SERVER_MAX_IDLE_TIMEOUT{30000};
inline constexpr std::uint64_t QUIC_STREAM_WINDOW = 1024 * 1024;
inline constexpr std::uint64_t QUIC_CONNECTION_WINDOW = 16 * 1024 * 1024;

// GnuTLS credentials and the ALPN list of one side, built once and shared by every connection.
class TlsConfig {
public:
    // Roots: exactly the certificates of `ca_path` (one DER certificate when the name ends in
    // "der", else every PEM block), or the system's trust store without one.
    static Result<std::shared_ptr<const TlsConfig>> client(
        const std::vector<std::string>& alpn, const std::optional<std::string>& ca_path);
    // One chain and its key (DER when the file name ends in "der", else PEM).
    static Result<std::shared_ptr<const TlsConfig>> server(const std::string& cert_path,
                                                           const std::string& key_path,
                                                           const std::vector<std::string>& alpn);
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    void* credentials() const { return cred_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    // Server only: the secret its stateless-reset tokens come from, derived from the key file so
    // that a restarted node still resets the connections of its previous run.
    const std::vector<std::uint8_t>& reset_secret() const { return reset_secret_; }

private:
    TlsConfig() = default;
    void* cred_ = nullptr;  // gnutls_certificate_credentials_t
    std::vector<std::string> alpn_;
    std::vector<std::uint8_t> reset_secret_;
};

class Connection;
struct StreamState;

// One bidirectional QUIC stream; dropping it leaves the connection open.
class QuicStream final : public ProxyStream {
public:
    QuicStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
    ~QuicStream() override;

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<void>> flush() override;
    Task<Result<void>> shutdown() override;
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;

    // The QUIC stream id.
    std::int64_t id() const;
    // Bytes received and not read yet.
    std::size_t buffered() const;

private:
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<StreamState> state_;
};

class Endpoint;
struct EndpointState;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A client connection over `socket` (its own), returned once the handshake is complete. The
    // server name is checked against the certificate and, when it is a DNS name, sent as SNI.
    static Task<Result<std::shared_ptr<Connection>>> connect(
        boost::asio::ip::udp::socket socket, const boost::asio::ip::udp::endpoint& remote,
        const std::string& server_name, std::shared_ptr<const TlsConfig> tls);

    // Opens a bidirectional stream; waits at most `credit_wait` for the peer to allow one more.
    Task<Result<std::unique_ptr<QuicStream>>> open_stream(
        std::chrono::steady_clock::duration credit_wait);
    // The next stream the peer opens; fails once the connection has ended.
    Task<Result<std::unique_ptr<QuicStream>>> accept_stream();
    // Waits for the handshake; fails with the connection's error.
    Task<Result<void>> handshake_done();
    // Ends the connection with a CONNECTION_CLOSE (no error).
    void close();

    bool is_closed() const;
    std::chrono::milliseconds rtt() const;
    const boost::asio::ip::udp::endpoint& remote() const { return remote_; }

private:
    friend class QuicStream;
    friend class Endpoint;
    friend struct EndpointState;
    struct Impl;
    Connection();

    std::optional<Result<std::size_t>> stream_read(StreamState& s, ByteSpan buf);
    std::optional<Result<std::size_t>> stream_write(StreamState& s, ConstByteSpan buf);
    void stream_shutdown(StreamState& s);
    void stream_release(StreamState& s);

    boost::asio::ip::udp::endpoint remote_;
    std::unique_ptr<Impl> impl_;
};

// How many connections of one endpoint may be in their handshake at once (ngtcp2 ends a
// handshake that takes longer than 10 s). Past `retry_above` a new client must first answer a
// Retry, which proves its address and costs it one round trip; past `max` no new handshake starts
// until one ends.
struct HandshakeLimits {
    std::size_t retry_above = 128;
    std::size_t max = 512;
};

// The server side: one UDP socket, many connections told apart by their connection ids. Every
// connection whose handshake completes is handed to `on_connection`. The endpoint's receive loop
// runs until the returned handle is aborted or dropped; the connections end with it.
class Endpoint final {
public:
    static Result<common::AbortOnDrop> serve(
        boost::asio::ip::udp::socket socket, std::shared_ptr<const TlsConfig> tls,
        std::function<void(std::shared_ptr<Connection>)> on_connection,
        HandshakeLimits limits = {});
};

}  // namespace vintrel::proxy::quic
