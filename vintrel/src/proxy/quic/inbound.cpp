/*
 * Turns a UDP socket into a sequence of inbound streams. The handler starts an endpoint whose
 * callback spawns one accept task per connection, and these tasks all feed one bounded channel.
 * The returned sequence reads that channel and owns the server handle, so the sequence's lifetime
 * sets how long the server runs.
 */
#include "proxy/quic/inbound.h"

#include <boost/asio/this_coro.hpp>

#include "common/bounded_queue.h"
#include "common/log.h"
#include "option/option.h"

namespace vintrel::proxy::quic {

namespace {

constexpr const char* kTarget = "vintrel::proxy::quic::inbound::datagram";

struct QuicAcceptedStream {
    SocketAddr peer;
    std::unique_ptr<QuicStream> stream;
};
using AcceptChannel = common::BoundedQueue<QuicAcceptedStream>;

// Runs until accept_stream fails, which is how the end of the connection shows here. It holds its
// own references to the connection and the channel, so the channel object can outlive the
// sequence.
Task<void> quic_connection_task(std::shared_ptr<Connection> conn,
                                std::shared_ptr<AcceptChannel> channel) {
    const SocketAddr peer(conn->remote());
    VLOG_TRACE(kTarget, "QUIC handling connection from {}", peer.to_string());
    for (;;) {
        auto stream = co_await conn->accept_stream();
        if (!stream) {
            VLOG_DEBUG(kTarget, "handle QUIC connection from {} failed: {}", peer.to_string(),
                       stream.error().message);
            co_return;
        }
        VLOG_TRACE(kTarget, "QUIC accepted stream from {}", peer.to_string());
        QuicAcceptedStream item{peer, std::move(*stream)};
        // A failed try_send hands the item back beside the error code, so the stream is not lost
        // when the queue is full.
        auto tried = channel->try_send(std::move(item));
        if (tried) continue;
        if (tried.error().first == common::SendError::Closed)
            continue;  // nobody takes streams: dropped
        // While this send waits for room, the loop accepts nothing more from this connection, so a
        // slow reader holds back its clients.
        VLOG_WARN(kTarget, "QUIC accept channel full");
        (void)co_await channel->send(std::move(tried.error().second));
    }
}

// The Incoming sequence: one Stream item per accepted stream. Dropping it stops the server.
class QuicIncoming final : public IncomingSequence {
public:
    QuicIncoming(std::shared_ptr<AcceptChannel> channel, common::AbortOnDrop server)
        : channel_(std::move(channel)), server_(std::move(server)) {}
    // Closing comes first, before the members go: accept tasks still running then get Closed
    // instead of waiting for a reader that is gone.
    ~QuicIncoming() override { channel_->close(); }

    Task<std::optional<IncomingItem>> next() override {
        auto item = co_await channel_->recv();
        if (!item) co_return std::nullopt;
        // The two low bits of a QUIC stream id tell who opened it and its direction; shifting them
        // out turns ids 0, 4, 8 into 0, 1, 2.
        Session session = new_default_session();
        session.source = item->peer;
        // The stream's index among the client's bidirectional streams: 0, 1, 2...
        session.stream_id = static_cast<std::uint64_t>(item->stream->id()) >> 2;
        co_return IncomingItem{InboundStreamItem{std::move(item->stream), std::move(session)}};
    }

private:
    std::shared_ptr<AcceptChannel> channel_;
    common::AbortOnDrop server_;
};

}  // namespace

Result<std::unique_ptr<QuicInboundDatagramHandler>> new_quic_server_config(
    const std::string& certificate, const std::string& certificate_key,
    const std::vector<std::string>& alpn) {
    auto tls = TlsConfig::server(certificate, certificate_key, alpn);
    if (!tls) return fail(std::move(tls.error()));
    return std::make_unique<QuicInboundDatagramHandler>(std::move(*tls));
}

Task<Result<InboundTransport>> QuicInboundDatagramHandler::handle(
    InboundDatagramPtr datagram) const {
    // A channel needs one slot at least: 0 is taken as 1.
    auto channel = std::make_shared<AcceptChannel>(
        std::max<std::size_t>(option::quic_accept_channel_size(), 1));
    auto socket = datagram->into_socket();
    if (!socket) co_return fail(std::move(socket.error()));
    auto ex = co_await boost::asio::this_coro::executor;
    // The callback holds the channel weakly, so the server alone does not keep it alive; once it
    // is gone, new connections get no accept task.
    std::weak_ptr<AcceptChannel> weak = channel;
    auto server =
        Endpoint::serve(std::move(*socket), tls_, [weak, ex](std::shared_ptr<Connection> conn) {
            if (auto ch = weak.lock())
                (void)common::spawn_abortable(ex,
                                              quic_connection_task(std::move(conn), std::move(ch)));
        });
    if (!server) co_return fail_other(server.error().message);
    co_return InboundTransport{IncomingSequencePtr(
        std::make_unique<QuicIncoming>(std::move(channel), std::move(*server)))};
}

}  // namespace vintrel::proxy::quic
