// The multiplexer's only wire format: data and FIN frames, and the framed reader and writer that
// one multiplexed connection runs over its underlying stream.
//
//   data: 01 | stream id (2) | length n (2) | n payload bytes
//   FIN:  02 | stream id (2)
//
// There is no handshake, no control frame and no flow control: a stream opens with its first data
// frame, and backpressure comes from the session's queues alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "common/proxy_stream.h"

namespace vintrel::proxy::amux {

inline constexpr std::size_t MAX_STREAM_FRAME_DATA_LEN = 0xFFFF;

struct MuxFrame {
    enum class Type : std::uint8_t { Data = 0x01, Fin = 0x02 };
    Type type = Type::Data;
    std::uint16_t stream_id = 0;
    Bytes payload;  // data only

    static MuxFrame data(std::uint16_t id, Bytes payload) {
        return {Type::Data, id, std::move(payload)};
    }
    static MuxFrame fin(std::uint16_t id) { return {Type::Fin, id, {}}; }
    friend bool operator==(const MuxFrame&, const MuxFrame&) = default;
};

Bytes encode_mux_frame(const MuxFrame& frame);
void append_mux_frame(Bytes& out, const MuxFrame& frame);

// The receive side of a multiplexed connection. The stream below is shared with the writer: one
// task reads while the other writes, which every ProxyStream allows.
class MuxFrameReader {
public:
    explicit MuxFrameReader(std::shared_ptr<ProxyStream> stream);

    // The next frame. The end of the stream below is "broken pipe", a type byte other than 1 or 2
    // is "unknown frame type <n>" (both kind interrupted) and leaves the bytes where they are.
    Task<Result<MuxFrame>> next();

private:
    // A frame from what is buffered, an error, or the number of bytes the frame needs in total.
    std::variant<MuxFrame, IoError, std::size_t> decode();
    // Makes room for `need` buffered bytes from start_ on.
    void reserve(std::size_t need);
    Result<void> took(Result<std::size_t> n);

    std::shared_ptr<ProxyStream> stream_;
    Bytes in_;
    std::size_t start_ = 0, end_ = 0;
};

// The send side: one frame at a time, written out in full before the next.
class MuxFrameWriter {
public:
    static constexpr std::size_t kFlushThreshold = 2048;

    explicit MuxFrameWriter(std::shared_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}

    // Writes the frame to the stream below. `more`: another frame follows at once, so the stream
    // below may hold a partial record back; the caller then flushes before it waits for anything.
    // A write below that takes nothing is "broken pipe" (kind interrupted).
    Task<Result<void>> send(const MuxFrame& frame, bool more = false);
    Task<Result<void>> flush();

private:
    Task<Result<void>> drain(bool more);

    std::shared_ptr<ProxyStream> stream_;
    Bytes out_;
    std::size_t out_pos_ = 0;
};

IoError mux_broken_pipe();

}  // namespace vintrel::proxy::amux
