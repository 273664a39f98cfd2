// The byte-stream view of one WebSocket connection (client or server side), returned by the
// WebSocket outbound and inbound: bytes travel as binary messages.
//
// The frames are our own code rather than Beast's websocket stream: the relay's fast path needs
// frames read and written without a trip through the event loop whenever the stream below has the
// bytes or the room at once, and Beast's stream can do neither over a non-blocking layer (its
// synchronous operations fail the connection on "would block", its asynchronous ones always
// complete through the executor). Beast's HTTP parser does the upgrade (handshake.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "common/async_mutex.h"
#include "common/proxy_stream.h"

namespace vintrel::proxy::ws {

class WebSocketStream final : public ProxyStream {
public:
    enum class Role : std::uint8_t { Client, Server };

    // The largest frame and message accepted from the peer.
    static constexpr std::uint64_t kMaxFrame = 16ULL << 20;
    static constexpr std::uint64_t kMaxMessage = 64ULL << 20;
    // Payload gathered from writes that pass `more` before it leaves as one message.
    static constexpr std::size_t kGather = 64 * 1024;
    // How long a server's shutdown waits for the client to close first.
    static constexpr std::chrono::milliseconds kCloseGrace{1000};

    // `already_read`: bytes the handshake read from below past its end (the first frames).
    WebSocketStream(ProxyStreamPtr inner, Role role, Bytes already_read = {});

    // Binary message payload in order. A close message is the end of the stream; a ping is
    // answered and reading goes on (ending a healthy connection on a keep-alive loses data), as
    // does a pong; a text message fails with "invalid frame". A connection error or an end below
    // without a close message fails with "broken pipe". Empty messages carry nothing and are
    // skipped (handing out 0 bytes would read as the end of the stream).
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    // One binary message of the whole buffer (with what try_write gathered in front of it).
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<void>> flush() override;
    // A client sends what is still held here and nothing more: servers (v2ray's among them) take
    // a client's close for the end of the whole connection and drop the answer still on its way,
    // so a request whose sender half-closes would lose it. Its close answers the server's, on the
    // read side, or goes when the stream is dropped.
    // A server sends what is held, then a close message, and shuts the stream below down: without
    // a close message the peer cannot tell the end from a broken connection, and a connection
    // dropped without an orderly end is reset, which loses the tail of what was sent. One whose
    // client has not closed yet first waits up to kCloseGrace for the client's close (answered by
    // the read side): common clients take a server's close for a failure and drop what they have
    // not yet passed on.
    Task<Result<void>> shutdown() override;

    // Framed and gathered bytes (reported as written) go to the stream below, and a client that
    // has not closed yet adds a close message, as far as the stream below takes them without
    // waiting. What the stream below refuses is lost, and then no close message goes after it:
    // the peer's read fails (as at any end without one), never taking the rest for the whole.
    ~WebSocketStream() override;

    // Frames already received are handed out, and the stream below is asked without waiting.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // With `more`, small writes are gathered into one message of up to kGather bytes; framed bytes
    // the stream below does not take at once stay here until the next write or flush.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;
    common::NewTunnel* new_tunnel() override { return inner_->new_tunnel(); }

private:
    // Got: n bytes (0: the end); NeedInput: more from below; AnswerPing: a ping's answer waits in
    // pong_; Blocked: only an awaited read can go on (a ping or a close must be answered first).
    enum class Step : std::uint8_t { Got, NeedInput, AnswerPing, Blocked };
    struct Taken {
        Step step;
        std::size_t n = 0;
    };

    // Hands out payload of the frames in the input buffer; never waits.
    Result<Taken> take_input(ByteSpan buf, bool may_answer_ping);
    // Reads from below into the input buffer without waiting: false when it would have to wait.
    std::optional<Result<void>> try_fill();
    void compact_input();
    Result<void> fill_with(Result<std::size_t> n);
    // Frames `gather_` + `extra` as one binary message into out_.
    void frame_message(ConstByteSpan extra);
    void frame(std::uint8_t opcode, ConstByteSpan a, ConstByteSpan b);
    // Frames our close message (normal closure) into out_.
    void frame_close();
    // Frames the answer to the last ping into out_, if one waits (write lock held, and no call
    // below pointing into out_).
    void frame_pong();
    // Pushes out_ below without waiting; true when all of it left.
    Result<bool> try_push(bool more);
    // Writes out_ below, waiting as needed.
    Task<Result<void>> drain();
    // Frames what is gathered, writes everything held below and flushes it (write lock held).
    Task<Result<void>> send_held();

    ProxyStreamPtr inner_;
    Role role_;

    // Input from below: in_[in_pos_, in_end_) is not handed out yet. The reading side's alone.
    Bytes in_;
    std::size_t in_pos_ = 0, in_end_ = 0;
    std::uint64_t payload_left_ = 0;  // of the data frame being handed out
    std::uint8_t mask_[4] = {};
    bool masked_ = false;
    std::size_t mask_pos_ = 0;
    bool in_message_ = false;  // a binary message whose final frame has not come yet
    std::uint64_t message_size_ = 0;
    bool closed_ = false;  // the peer's close message arrived
    std::optional<IoError> read_error_;
    // The answer to the last ping: set by the reading side, framed into out_ by whoever holds the
    // writer's lock, once no write below points into out_.
    Bytes pong_;

    // Output: out_[out_pos_, size) is framed and not yet taken below; gather_ is payload not yet
    // framed. Both belong to whoever holds write_lock_; an awaited write below sends from out_,
    // and nothing appends to it until that write has ended.
    common::AsyncMutex write_lock_;
    Bytes out_;
    std::size_t out_pos_ = 0;
    Bytes gather_;
    bool close_sent_ = false;
    // Shut down before the peer's close came: the close message answers the peer's.
    bool close_owed_ = false;
    // The timer a server's shutdown waits on; the answer to the client's close cuts it short.
    boost::asio::steady_timer* close_grace_ = nullptr;
};

}  // namespace vintrel::proxy::ws
