// Watching the client while its session's outbound is being set up, so that a client that leaves
// ends the set-up at once instead of holding it (and both connections) until the deadline.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>

namespace vintrel::common {

// The client's stream, read by watch() while the set-up runs. Whatever the watch read is held and
// handed out first by read/try_read, so no byte is lost: neither to an outbound handshake that
// reads the client (its reads wait for the watch) nor to the relay afterwards. Bytes the set-up
// reads itself (before the watch has begun, or while it rests) are sent bytes all the same: a
// client that sent its request and then ended its sending has not gone away.
class ClientWatchStream final : public ForwardingStream {
public:
    // The watch stops reading once this much is held: the client is evidently there.
    static constexpr std::size_t kHoldLimit = 64 * 1024;

    ClientWatchStream(ProxyStreamPtr inner, const boost::asio::any_io_executor& ex);

    // Completes only when the client has gone: its read failed (the error is given), or its
    // stream ended before it sent a byte (kind unexpected end), to the watch or to the set-up. An end after some bytes is a
    // half-close that leaves a request to serve: it is held and handed out after those bytes,
    // and the watch rests, as it does once kHoldLimit bytes are held, until it is cancelled.
    Task<IoError> watch();

    // The inner stream itself when nothing is held for it, else the watch stream, which hands
    // out the held bytes first.
    static ProxyStreamPtr unwrap(std::unique_ptr<ClientWatchStream> self);

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // The read side once what the watch held, its end of stream too, has been handed out.
    boost::asio::ip::tcp::socket* splice_socket(SpliceSide side) override {
        if (side == SpliceSide::Read && (held() > 0 || ended_ || watching_)) return nullptr;
        return inner_->splice_socket(side);
    }

private:
    std::size_t held() const { return held_.size() - pos_; }
    std::size_t take(ByteSpan buf);
    // What a read of the set-up brought from the inner stream counts as the watch's would.
    Result<std::size_t> seen(Result<std::size_t> n, std::size_t asked);
    Task<Result<std::size_t>> read_inner(ByteSpan buf);

    Bytes held_;
    std::size_t pos_ = 0;
    bool sent_any_ = false;              // the watch has read at least one byte
    bool ended_ = false;                 // the client's end of stream, after the held bytes
    bool watching_ = false;              // the watch has a read pending on the inner stream
    bool setup_reading_ = false;         // the set-up has: the watch waits, never a second read
    boost::asio::steady_timer arrived_;  // cancelled whenever the watch brings something
    boost::asio::steady_timer setup_read_done_;
};

}  // namespace vintrel::common
