/*
 * Converts between mux frames and the bytes of the stream below. A frame is a type byte and a
 * big-endian 16-bit stream id; a data frame adds a 16-bit length and the payload. The reader loops
 * over decode, reserve and read until a frame is complete, and the writer appends to a buffer and
 * drains it. Both keep their buffer positions across suspensions, so one call must finish before
 * the next starts on the same object.
 */
#include "proxy/amux/frame.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>

namespace vintrel::proxy::amux {

namespace {

constexpr std::size_t kInitialReadBuffer = 2048;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

IoError mux_broken_pipe() {
    return {ErrorKind::Interrupted, "broken pipe"};
}

// Three payload bytes on stream 5 become 01 00 05 00 03 and the payload; a FIN for it is just 02
// 00 05.
void append_mux_frame(Bytes& out, const MuxFrame& frame) {
    out.push_back(static_cast<std::uint8_t>(frame.type));
    out.push_back(static_cast<std::uint8_t>(frame.stream_id >> 8));
    out.push_back(static_cast<std::uint8_t>(frame.stream_id));
    if (frame.type == MuxFrame::Type::Fin) return;
    const auto n = frame.payload.size();
    // The stream layer cuts every write at the frame limit; a longer payload is a bug here.
    if (n > MAX_STREAM_FRAME_DATA_LEN) throw std::logic_error("mux frame payload too long");
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
}

Bytes encode_mux_frame(const MuxFrame& frame) {
    Bytes out;
    append_mux_frame(out, frame);
    return out;
}

MuxFrameReader::MuxFrameReader(std::shared_ptr<ProxyStream> stream)
    : stream_(std::move(stream)), in_(kInitialReadBuffer) {}

// Gives a frame, an error, or the total number of bytes needed counted from start_, not the number
// missing. For a 100-byte payload it asks for 3, then 5, then 105 as bytes trickle in. start_
// moves only when a frame is complete.
std::variant<MuxFrame, IoError, std::size_t> MuxFrameReader::decode() {
    const std::size_t have = end_ - start_;
    if (have == 0) return std::size_t{3};
    const std::uint8_t* p = in_.data() + start_;
    switch (p[0]) {
        case 0x02: {
            if (have < 3) return std::size_t{3};
            start_ += 3;
            return MuxFrame::fin(be16(p + 1));
        }
        case 0x01: {
            if (have < 3) return std::size_t{3};
            if (have < 5) return std::size_t{5};
            const std::size_t n = be16(p + 3);
            if (have < 5 + n) return 5 + n;
            Bytes payload(p + 5, p + 5 + n);
            const auto id = be16(p + 1);
            start_ += 5 + n;
            return MuxFrame::data(id, std::move(payload));
        }
        default:
            // The length of an unknown frame cannot be known, so there is no way to skip to the
            // next one.
            return IoError{ErrorKind::Interrupted, "unknown frame type " + std::to_string(p[0])};
    }
}

// need counts from start_. With 2048 bytes, start_ 2000, end_ 2040 and need 105, the 40 buffered
// bytes move to the front and no growth is needed.
void MuxFrameReader::reserve(std::size_t need) {
    if (in_.size() - start_ >= need) return;
    // Move what is buffered to the front before growing: a connection of small frames keeps a
    // small buffer, a full-size frame grows it to just what that frame needs.
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(start_),
              in_.begin() + static_cast<std::ptrdiff_t>(end_), in_.begin());
    end_ -= start_;
    start_ = 0;
    if (in_.size() < need) in_.resize(need);
}

// A read of 0 bytes is the end of the stream, reported as a broken pipe even between two frames.
Result<void> MuxFrameReader::took(Result<std::size_t> n) {
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(mux_broken_pipe());
    end_ += *n;
    return {};
}

Task<Result<MuxFrame>> MuxFrameReader::next() {
    for (;;) {
        auto d = decode();
        if (auto* f = std::get_if<MuxFrame>(&d)) {
            // Rewinding an empty buffer gives the next read its whole length without a move.
            if (start_ == end_) start_ = end_ = 0;
            co_return std::move(*f);
        }
        if (auto* e = std::get_if<IoError>(&d)) co_return fail(std::move(*e));
        reserve(std::get<std::size_t>(d));
        if (end_ == in_.size()) in_.resize(in_.size() + 1);
        // The room runs to the end of the buffer, so one read may bring several frames; later
        // calls decode those without reading.
        ByteSpan room = ByteSpan(in_).subspan(end_);
        // Bytes the stream below has at once come without a trip through the event loop.
        auto n = stream_->try_read(room);
        if (!n) n = co_await stream_->read(room);
        if (auto r = took(std::move(*n)); !r) co_return fail(std::move(r.error()));
    }
}

// out_pos_ records partial writes, so each round sends only the rest. A write of 0 bytes is an
// error, as the loop would otherwise never end.
Task<Result<void>> MuxFrameWriter::drain(bool more) {
    while (out_pos_ < out_.size()) {
        ConstByteSpan rest = ConstByteSpan(out_).subspan(out_pos_);
        auto n = stream_->try_write(rest, more);
        if (!n) n = co_await stream_->write(rest);
        if (!*n) co_return fail(std::move(n->error()));
        if (**n == 0) co_return fail(mux_broken_pipe());
        out_pos_ += **n;
    }
    out_.clear();
    out_pos_ = 0;
    co_return Result<void>{};
}

Task<Result<void>> MuxFrameWriter::send(const MuxFrame& frame, bool more) {
    if (out_.size() - out_pos_ >= kFlushThreshold) {
        if (auto r = co_await drain(false); !r) co_return r;
    }
    append_mux_frame(out_, frame);
    if (auto r = co_await drain(more); !r) co_return r;
    // With more set the stream is not flushed, so a run of frames must end with a send without it
    // or with flush().
    if (more) co_return Result<void>{};
    co_return co_await stream_->flush();
}

Task<Result<void>> MuxFrameWriter::flush() {
    if (auto r = co_await drain(false); !r) co_return r;
    co_return co_await stream_->flush();
}

}  // namespace vintrel::proxy::amux
