// The interfaces through which every protocol plugs into the engine, and the per-tag records.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "session.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace vintrel::proxy {

// What an outbound handler asks the dial layer to prepare before its handle runs.
struct ConnectAddress {
    enum class Kind : std::uint8_t { Server = 0, Destination = 1, Chained = 2, None = 3 };
    Kind kind = Kind::None;
    Network network = Network::Tcp;  // Server only
    std::uint16_t port = 0;          // Server only
    std::string address;             // Server only: IP literal or host name

    static ConnectAddress server(Network n, std::string addr, std::uint16_t p) {
        return {Kind::Server, n, p, std::move(addr)};
    }
    static ConnectAddress destination() { return {Kind::Destination}; }
    static ConnectAddress chained() { return {Kind::Chained}; }
    static ConnectAddress none() { return {Kind::None}; }
    friend bool operator==(const ConnectAddress&, const ConnectAddress&) = default;
};

enum class DatagramTransportKind : std::uint8_t { OverStream = 0, OverUdp = 1, Undetermined = 2 };

// ---- Outbound datagrams -------------------------------------------------------------------

class OutboundDatagramRecvHalf {
public:
    virtual ~OutboundDatagramRecvHalf() = default;
    // One datagram into buf: (length, sender).
    virtual Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) = 0;
    // A datagram that is there already, without waiting; none when one would have to be waited
    // for (or the half cannot tell without waiting), and then recv_from is the way.
    virtual std::optional<Result<std::pair<std::size_t, SocksAddr>>> try_recv_from(ByteSpan) {
        return std::nullopt;
    }
};

class OutboundDatagramSendHalf {
public:
    virtual ~OutboundDatagramSendHalf() = default;
    virtual Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) = 0;
    // Sends at once when that needs no wait: the result send_to would give. None when it would
    // wait (or the half cannot tell without waiting): nothing was sent, and send_to is the way.
    virtual std::optional<Result<std::size_t>> try_send_to(ConstByteSpan, const SocksAddr&) {
        return std::nullopt;
    }
    virtual Task<Result<void>> close() = 0;
    // The one destination every datagram of this half reaches, whatever target it names, and the
    // one every reply is reported from (a VMess connection carries one destination); none for a
    // half that sends each datagram to its own target.
    virtual std::optional<SocksAddr> fixed_destination() const { return std::nullopt; }
};

using OutboundDatagramRecvHalfPtr = std::unique_ptr<OutboundDatagramRecvHalf>;
using OutboundDatagramSendHalfPtr = std::unique_ptr<OutboundDatagramSendHalf>;

class OutboundDatagram {
public:
    virtual ~OutboundDatagram() = default;
    // Consumes the object: after split() the caller drops it and drives the halves.
    virtual std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() = 0;
};
using OutboundDatagramPtr = std::unique_ptr<OutboundDatagram>;

// What the dial layer hands to a datagram handler.
using OutboundTransport = std::variant<ProxyStreamPtr, OutboundDatagramPtr>;

// ---- Inbound datagrams --------------------------------------------------------------------

// The client side of an inbound datagram; the NAT session key.
struct DatagramSource {
    SocketAddr source_addr;
    std::optional<std::uint64_t> stream_id;

    std::string to_string() const;  // "1.2.3.4:5(stream-7)"
    friend bool operator==(const DatagramSource&, const DatagramSource&) = default;
};

struct DatagramRecvError {
    enum class Kind : std::uint8_t { Warn = 0, Fatal = 1 };
    Kind kind = Kind::Warn;
    IoError error;
};

// The life of what a client's datagrams belong to beyond their own socket, such as the control
// connection of a SOCKS5 UDP association: the sessions those datagrams opened end with it.
// Thread-safe.
class DatagramLifetime {
public:
    DatagramLifetime() = default;
    DatagramLifetime(const DatagramLifetime&) = delete;
    DatagramLifetime& operator=(const DatagramLifetime&) = delete;

    // Runs `f` once when the lifetime ends, on the thread that ends it (at once, here, when it
    // has ended already), unless `owner` is gone by then. Entries whose owner has gone are
    // forgotten as new ones come, so a long life keeps only its live sessions' entries.
    void on_end(std::weak_ptr<const void> owner, std::function<void()> f);
    void end();
    bool ended() const;

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> waiting_;
};

struct InboundDatagramPacket {
    std::size_t len = 0;
    DatagramSource source;
    SocksAddr destination;
    std::shared_ptr<DatagramLifetime> lifetime;  // none: the sessions end by themselves only
};

class InboundDatagramRecvHalf {
public:
    virtual ~InboundDatagramRecvHalf() = default;
    virtual Task<std::expected<InboundDatagramPacket, DatagramRecvError>> recv_from(
        ByteSpan buf) = 0;
    // As recv_from for a datagram that is there already; none when one would have to be waited
    // for (or the half cannot tell without waiting).
    virtual std::optional<std::expected<InboundDatagramPacket, DatagramRecvError>> try_recv_from(
        ByteSpan) {
        return std::nullopt;
    }
};

class InboundDatagramSendHalf {
public:
    virtual ~InboundDatagramSendHalf() = default;
    // Sends one reply to client, telling it (where the protocol can) that it comes from src.
    virtual Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& src,
                                              const SocketAddr& client) = 0;
    // As send_to when that needs no wait; none when it would wait (nothing was sent).
    virtual std::optional<Result<std::size_t>> try_send_to(ConstByteSpan, const SocksAddr&,
                                                           const SocketAddr&) {
        return std::nullopt;
    }
    virtual Task<Result<void>> close() = 0;
};

using InboundDatagramRecvHalfPtr = std::unique_ptr<InboundDatagramRecvHalf>;
using InboundDatagramSendHalfPtr = std::unique_ptr<InboundDatagramSendHalf>;

class InboundDatagram {
public:
    virtual ~InboundDatagram() = default;
    virtual std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> split() = 0;
    virtual Result<boost::asio::ip::udp::socket> into_socket() = 0;
};
using InboundDatagramPtr = std::unique_ptr<InboundDatagram>;

// ---- Inbound transports ---------------------------------------------------------------------

struct InboundStreamItem {
    ProxyStreamPtr stream;
    Session session;
};
struct InboundDatagramItem {
    InboundDatagramPtr datagram;
    std::optional<Session> session;  // absent: the receive loop makes one per client source
};
using IncomingItem = std::variant<InboundStreamItem, InboundDatagramItem>;

// A sequence of further transports (multiplexer, QUIC, chain inbounds).
class IncomingSequence {
public:
    virtual ~IncomingSequence() = default;
    virtual Task<std::optional<IncomingItem>> next() = 0;
    virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, {}}; }
};
using IncomingSequencePtr = std::unique_ptr<IncomingSequence>;

struct EmptyTransport {};
using InboundTransport =
    std::variant<InboundStreamItem, InboundDatagramItem, IncomingSequencePtr, EmptyTransport>;

// ---- Handlers -------------------------------------------------------------------------------

class OutboundStreamHandler {
public:
    virtual ~OutboundStreamHandler() = default;
    virtual ConnectAddress connect_address() const = 0;
    // inbound: the client's stream, lent for the call (may be null); transport: what the dial
    // layer produced from connect_address(), moved in (may be null).
    virtual Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                                ProxyStreamPtr transport) const = 0;
};

class OutboundDatagramHandler {
public:
    virtual ~OutboundDatagramHandler() = default;
    virtual ConnectAddress connect_address() const = 0;
    virtual DatagramTransportKind transport_kind() const = 0;
    virtual Task<Result<OutboundDatagramPtr>> handle(
        const Session& session, std::optional<OutboundTransport> transport) const = 0;
};

class InboundStreamHandler {
public:
    virtual ~InboundStreamHandler() = default;
    virtual Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const = 0;
};

class InboundDatagramHandler {
public:
    virtual ~InboundDatagramHandler() = default;
    virtual Task<Result<InboundTransport>> handle(InboundDatagramPtr datagram) const = 0;
};

// Colour of an outbound's tag in session log lines.
struct LogColor {
    std::uint8_t kind = 7;  // 0-7 standard, 8-15 bright, 16 = 24-bit
    std::uint8_t r = 0, g = 0, b = 0;
    std::string ansi_code() const;  // "35", "94", "38;2;255;0;128"
    friend bool operator==(const LogColor&, const LogColor&) = default;
};

// What the outbound manager keeps under each tag; immutable once built, shared by all sessions.
class OutboundHandler {
public:
    OutboundHandler(std::string tag, LogColor color, std::unique_ptr<OutboundStreamHandler> stream,
                    std::unique_ptr<OutboundDatagramHandler> datagram)
        : tag_(std::move(tag)),
          color_(color),
          stream_(std::move(stream)),
          datagram_(std::move(datagram)) {}

    const std::string& tag() const { return tag_; }
    const LogColor& color() const { return color_; }
    // Errors "no tcp handler" / "no udp handler" when the side is missing.
    Result<const OutboundStreamHandler*> stream() const;
    Result<const OutboundDatagramHandler*> datagram() const;
    bool has_stream() const { return stream_ != nullptr; }
    bool has_datagram() const { return datagram_ != nullptr; }

private:
    std::string tag_;
    LogColor color_;
    std::unique_ptr<OutboundStreamHandler> stream_;
    std::unique_ptr<OutboundDatagramHandler> datagram_;
};
using AnyOutboundHandler = std::shared_ptr<const OutboundHandler>;

class InboundHandler {
public:
    InboundHandler(std::string tag, std::shared_ptr<const InboundStreamHandler> stream,
                   std::shared_ptr<const InboundDatagramHandler> datagram)
        : tag_(std::move(tag)), stream_(std::move(stream)), datagram_(std::move(datagram)) {}

    const std::string& tag() const { return tag_; }
    Result<std::shared_ptr<const InboundStreamHandler>> stream() const;
    Result<std::shared_ptr<const InboundDatagramHandler>> datagram() const;
    bool has_stream() const { return stream_ != nullptr; }
    bool has_datagram() const { return datagram_ != nullptr; }

private:
    std::string tag_;
    std::shared_ptr<const InboundStreamHandler> stream_;
    std::shared_ptr<const InboundDatagramHandler> datagram_;
};
using AnyInboundHandler = std::shared_ptr<const InboundHandler>;

}  // namespace vintrel::proxy

template <>
struct std::hash<vintrel::proxy::DatagramSource> {
    std::size_t operator()(const vintrel::proxy::DatagramSource& s) const noexcept;
};
