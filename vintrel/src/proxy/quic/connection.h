// The engine's QUIC connections on ngtcp2 and GnuTLS: one small interface (open a stream, accept a
// stream, close) that the outbound and the inbound share. ngtcp2 only builds and parses packets;
// the socket I/O, the expiry timer, the write loop, the stream buffers with their flow-control
// credit and the connection ids are ours, all on the engine's executor. The server's
// demultiplexing is the endpoint's (endpoint.h).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/proxy_stream.h"
#include "proxy/quic/quic_stream.h"
#include "proxy/quic/tls_config.h"

struct ngtcp2_cid;
struct ngtcp2_pkt_hd;

namespace vintrel::proxy::quic {

// Transport settings that ngtcp2 leaves at 0 (see docs/quic.md).
inline constexpr std::uint64_t QUIC_CLIENT_MAX_BIDI_STREAMS = 64;
inline constexpr std::uint64_t QUIC_SERVER_MAX_BIDI_STREAMS = 100;
inline constexpr std::chrono::milliseconds QUIC_CLIENT_MAX_IDLE_TIMEOUT{300000};
inline constexpr std::chrono::milliseconds QUIC_SERVER_MAX_IDLE_TIMEOUT{30000};
inline constexpr std::uint64_t QUIC_STREAM_WINDOW = 1024 * 1024;
inline constexpr std::uint64_t QUIC_CONNECTION_WINDOW = 16 * 1024 * 1024;

class DatagramSocket;
class Endpoint;
struct EndpointState;

// One place in an endpoint's count of connections in their handshake; given back once, when the
// handshake completes or the connection ends, whichever comes first.
class HandshakeSlot {
public:
    HandshakeSlot() = default;
    // `also` gives back what else the place was counted in (its address's count).
    explicit HandshakeSlot(std::shared_ptr<std::atomic<std::size_t>> count,
                           std::function<void()> also = {})
        : count_(std::move(count)), also_(std::move(also)) {
        count_->fetch_add(1, std::memory_order_relaxed);
    }
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    HandshakeSlot(HandshakeSlot&& o) noexcept
        : count_(std::move(o.count_)), also_(std::exchange(o.also_, {})) {}
    HandshakeSlot& operator=(HandshakeSlot&& o) noexcept {
        release();
        count_ = std::move(o.count_);
        also_ = std::exchange(o.also_, {});
        return *this;
    }
    ~HandshakeSlot() { release(); }
    void release() {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
        count_.reset();
        if (auto f = std::exchange(also_, {})) f();
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
    std::function<void()> also_;
};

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
    // Bytes the peer lets this end send now, over all the connection's streams.
    std::uint64_t send_credit() const;
    std::chrono::milliseconds rtt() const;
    const boost::asio::ip::udp::endpoint& remote() const { return remote_; }

private:
    friend class QuicStream;
    friend class Endpoint;
    friend struct EndpointState;
    struct Impl;
    Connection();

    // What the endpoint hands a server connection it takes on for a client's first Initial.
    struct ServerSide {
        std::shared_ptr<const TlsConfig> tls;
        std::shared_ptr<boost::asio::ip::udp::socket> socket;
        std::shared_ptr<DatagramSocket> io;
        boost::asio::ip::udp::endpoint local, from;
        const ngtcp2_pkt_hd* hd = nullptr;
        // The id the client first chose, when this Initial answers our Retry.
        const ngtcp2_cid* retried_odcid = nullptr;
        // Our id for the connection.
        const ngtcp2_cid* scid = nullptr;
        HandshakeSlot slot;
    };
    static Result<std::shared_ptr<Connection>> accept(ServerSide side);
    // Told of each id ngtcp2 issues or retires for the connection, and of its end.
    void set_id_hooks(std::function<void(const ngtcp2_cid&, bool add)> on_cid,
                      std::function<void()> on_dead);
    // Server side: one datagram of the connection's; its answer, now; the write loop.
    void receive(const std::uint8_t* data, std::size_t len);
    void send_acks();
    void wake();
    void spawn_drive(const boost::asio::any_io_executor& ex);

    std::optional<Result<std::size_t>> stream_read(StreamState& s, ByteSpan buf);
    std::optional<Result<std::size_t>> stream_write(StreamState& s, ConstByteSpan buf);
    void stream_shutdown(StreamState& s);
    void stream_release(StreamState& s);
    std::size_t stream_buffered(const StreamState& s) const;

    boost::asio::ip::udp::endpoint remote_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vintrel::proxy::quic
