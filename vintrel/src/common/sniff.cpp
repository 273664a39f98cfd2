/*
 * Finds the server name in a client's TLS greeting while keeping the bytes available to later
 * readers. sniff_domain appends what it reads to pending_ and runs the stateless parser over
 * everything unread after each read. Afterwards read and try_read drain pending_ through
 * take_pending before they touch the inner stream. Sniffing therefore has to come before normal
 * reading, or the parser would not see the start of the stream.
 */
#include "common/sniff.h"

#include "common/utf8.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace vintrel::common {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSniffBufferSize = 2048;
constexpr int kSniffReads = 2;
constexpr auto kSniffReadTimeout = std::chrono::milliseconds(100);

using Kind = ClientHelloParse::Kind;

ClientHelloParse more() {
    return {Kind::More, {}};
}
ClientHelloParse stop() {
    return {Kind::Stop, {}};
}

}  // namespace

// Walks the record by offset, with `rest` and later `left` holding the bytes that remain in the
// enclosing length. Lengths that contradict each other give More just as a short buffer does; Stop
// is kept for input that is not a TLS handshake or whose first name entry has another type.
ClientHelloParse parse_client_hello(ConstByteSpan d) {
    // Every length below is checked against the record before it is used, so no read leaves the
    // record; `at` guards the buffer as well in case those checks are ever loosened.
    bool out_of_range = false;
    auto u8 = [&](std::size_t off) -> std::size_t {
        if (off >= d.size()) {
            out_of_range = true;
            return 0;
        }
        return d[off];
    };
    auto u16 = [&](std::size_t off) -> std::size_t { return (u8(off) << 8) | u8(off + 1); };

    if (d.size() < 5) return more();
    // A TLS record opens with content type 0x16 (handshake) and major version 0x03.
    if (d[0] != 0x16 || d[1] != 0x03) return stop();
    const std::size_t record_len = u16(3);
    // The whole record must be buffered before anything inside it is parsed.
    if (d.size() < record_len + 5) return more();
    if (record_len < 42) return more();
    // Offset 43 follows the 5-byte record header, 4-byte handshake header, 2-byte version and
    // 32-byte random.
    const std::size_t session_id_len = u8(43);
    if (session_id_len > 32) return more();
    if (record_len < session_id_len + 39) return more();
    // With record_len 200 and a 32-byte session id, rest is 129 and off is 76, which together give
    // 205, the record's end. The steps below move both by the same amount to keep that sum.
    std::size_t rest = record_len - session_id_len - 39;  // record bytes from `off` on
    if (rest < 2) return more();
    std::size_t off = 44 + session_id_len;

    const std::size_t ciphers_len = u16(off);
    if (rest < ciphers_len + 2) return more();
    rest -= ciphers_len + 2;
    if (rest == 0) return more();
    off += 2 + ciphers_len;

    const std::size_t compression_len = u8(off);
    if (rest <= compression_len) return more();
    rest -= compression_len + 1;
    if (rest < 2) return more();
    off += 1 + compression_len;

    const std::size_t extensions_len = u16(off);
    if (rest < extensions_len + 2) return more();
    if (extensions_len == 0) return more();
    off += 2;

    std::size_t left = extensions_len;
    std::size_t data_len = 0;
    // Each extension is a 2-byte type and a 2-byte length followed by its data. The loop leaves
    // only at type 0, server_name, with off at its data and data_len its size.
    for (;;) {
        if (left < 4) return more();
        const std::size_t type = u16(off);
        data_len = u16(off + 2);
        off += 4;
        left -= 4;
        if (left < data_len) return more();
        if (type == 0) break;
        off += data_len;
        left -= data_len;
        if (left == 0) return more();
    }

    // The data holds a 2-byte list length, a 1-byte name type, a 2-byte name length and the name.
    // For "example.com" these are 14, 0 and 11, with data_len 16. Only the first entry is looked
    // at.
    if (data_len < 3) return more();
    const std::size_t list_len = u16(off);
    if (data_len - 2 < list_len) return more();
    if (u8(off + 2) != 0) return stop();  // not a host_name entry
    if (data_len < 5) return more();
    const std::size_t name_len = u16(off + 3);
    if (data_len - 5 < name_len) return more();
    if (out_of_range || off + 5 + name_len > d.size()) return more();
    return {Kind::Name, utf8_lossy(d.subspan(off + 5, name_len))};
}

Task<Result<std::optional<std::string>>> SniffingStream::sniff_domain() {
    auto ex = co_await asio::this_coro::executor;
    Bytes scratch(kSniffBufferSize);
    for (int reads = 0; reads < kSniffReads; ++reads) {
        // The first operation to finish cancels the other, and the group resumes only when both
        // are done, so scratch is no longer being written to by then.
        asio::steady_timer deadline(ex, kSniffReadTimeout);
        // Both outcomes are kept: a read that completed in the same moment as its deadline still
        // hands over its bytes, which then come first on the stream's next read.
        auto [order, read_ep, read_res, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, inner_->read(ByteSpan(scratch)), asio::deferred),
                deadline.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        // order[0] is the index of whichever finished first: 0 for the read, 1 for the timer.
        const bool timed_out = order[0] == 1;
        if (read_ep) {
            if (timed_out) co_return std::nullopt;  // the read was abandoned while cancelled
            std::rethrow_exception(read_ep);
        }
        // Bytes are stored before the time-out is acted on; returning first would lose them from
        // the stream.
        if (read_res) {
            auto n = std::min(*read_res, scratch.size());
            pending_.insert(pending_.end(), scratch.begin(),
                            scratch.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (timed_out) co_return std::nullopt;
        if (!read_res) co_return fail(std::move(read_res.error()));

        // Parsing restarts from the first unread byte, so a greeting split into 1400 and 600 bytes
        // is seen whole on the second pass.
        auto parsed = parse_client_hello(ConstByteSpan(pending_).subspan(pending_pos_));
        if (parsed.kind == Kind::Name) co_return std::move(parsed.name);
        if (parsed.kind == Kind::Stop) co_return std::nullopt;
    }
    co_return std::nullopt;
}

// With 500 bytes pending and a 200-byte buffer, three calls give 200, 200 and 100. The last one
// frees the storage and resets the position, so later reads go to the inner stream.
std::size_t SniffingStream::take_pending(ByteSpan buf) {
    std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n, buf.begin());
    pending_pos_ += n;
    if (pending_pos_ == pending_.size()) {
        pending_.clear();
        pending_.shrink_to_fit();
        pending_pos_ = 0;
    }
    return n;
}

Task<Result<std::size_t>> SniffingStream::read(ByteSpan buf) {
    if (pending_pos_ < pending_.size()) co_return take_pending(buf);
    co_return co_await inner_->read(buf);
}

std::optional<Result<std::size_t>> SniffingStream::try_read(ByteSpan buf) {
    if (pending_pos_ < pending_.size()) return Result<std::size_t>(take_pending(buf));
    return inner_->try_read(buf);
}

// Writes only the first non-empty buffer and returns that write's count, so the caller must send
// the rest. If all are empty, an empty write is still passed on.
Task<Result<std::size_t>> SniffingStream::write_vectored(std::span<const ConstByteSpan> bufs) {
    for (const auto& b : bufs)
        if (!b.empty()) co_return co_await inner_->write(b);
    co_return co_await inner_->write(ConstByteSpan());
}

}  // namespace vintrel::common
