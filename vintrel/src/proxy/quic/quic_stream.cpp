/*
 * Adapts one stream of a shared connection to the ProxyStream interface: reads, writes and
 * shutdown go to the connection with this stream's state, and the waiting forms repeat the
 * non-waiting ones after each wake-up.
 */
#include "proxy/quic/quic_stream.h"

#include "proxy/quic/connection.h"
#include "proxy/quic/stream_buffers.h"

namespace vintrel::proxy::quic {

QuicStream::QuicStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

QuicStream::~QuicStream() {
    conn_->stream_release(*state_);
}

std::int64_t QuicStream::id() const {
    return state_->id;
}

std::size_t QuicStream::buffered() const {
    return conn_->stream_buffered(*state_);
}

std::optional<Result<std::size_t>> QuicStream::try_read(ByteSpan buf) {
    return conn_->stream_read(*state_, buf);
}

std::optional<Result<std::size_t>> QuicStream::try_write(ConstByteSpan buf, bool) {
    return conn_->stream_write(*state_, buf);
}

Task<Result<std::size_t>> QuicStream::read(ByteSpan buf) {
    for (;;) {
        // An empty optional means nothing to report yet, while an error or a finished read does
        // hold a result and ends the loop.
        if (auto r = conn_->stream_read(*state_, buf)) co_return std::move(*r);
        (void)co_await state_->readable.recv();
    }
}

Task<Result<std::size_t>> QuicStream::write(ConstByteSpan buf) {
    for (;;) {
        if (auto r = conn_->stream_write(*state_, buf)) co_return std::move(*r);
        (void)co_await state_->writable.recv();
    }
}

Task<Result<void>> QuicStream::flush() {
    // No bytes are held back in this class, so success says nothing about delivery.
    co_return Result<void>{};
}

Task<Result<void>> QuicStream::shutdown() {
    conn_->stream_shutdown(*state_);
    co_return Result<void>{};
}

}  // namespace vintrel::proxy::quic
