/*
 * Frames a stream as TLS records without encrypting it: payload bytes go out as they came. The
 * first write is wrapped in a client hello that carries the start of the payload in its session
 * ticket, and later writes go out as application data records of a five-byte head and a body.
 * Reading skips a fixed count of bytes from the server, then strips record heads and returns only
 * bodies. Each direction keeps its place in members, so a call that stops midway is continued by
 * the next one, whether read/write or try_read/try_write. The two directions have separate states
 * and meet only in the stream below.
 */
#include "proxy/obfs/tls.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/crypto.h"

namespace vintrel::proxy::obfs {

namespace {

constexpr std::uint8_t kCipherSuites[] = {
    0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0, 0x2B,
    0xC0, 0x2F, 0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27,
    0x00, 0x67, 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33,
    0x00, 0x9D, 0x00, 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF,
};
// The fixed lengths in build_obfs_tls_hello() count these 56 bytes; a changed table needs 208 and
// 212 changed with it.
static_assert(sizeof(kCipherSuites) == 56);

// ec_point_formats, supported_groups, signature_algorithms, encrypt_then_mac,
// extended_master_secret: what a common TLS 1.2 client offers after the server name.
constexpr std::uint8_t kFixedExtensions[] = {
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                      //
    0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  //
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01,  //
    0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02,  //
    0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,                                      //
    0x00, 0x16, 0x00, 0x00,                                                              //
    0x00, 0x17, 0x00, 0x00,
};
// These 66 bytes are part of the 79, 208 and 212 in build_obfs_tls_hello().
static_assert(sizeof(kFixedExtensions) == 66);

constexpr std::uint8_t kApplicationData = 0x17;

// Big-endian, and only the low 16 bits survive: 323 becomes 0x01 0x43, while 65536 would become 0.
// Callers have to keep lengths below that.
void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put(Bytes& out, ConstByteSpan bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

IoError write_zero() {
    return IoError(ErrorKind::WriteZero, "write zero byte into writer");
}

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 counts as 0 rather than wrapping to a huge unsigned value.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::size_t obfs_tls_hello_payload(std::size_t len, std::size_t host_len) {
    const std::size_t fixed = OBFS_TLS_HELLO_BASE + host_len;
    // Tested before the subtraction, which is unsigned and would wrap to a huge room. The result
    // may be shorter than len; the caller of write() then sends the rest in ordinary records.
    if (fixed >= OBFS_TLS_MAX_RECORD) return 0;
    return std::min(len, OBFS_TLS_MAX_RECORD - fixed);
}

Bytes build_obfs_tls_hello(ConstByteSpan payload, std::string_view host, std::uint64_t unix_time,
                           const std::array<std::uint8_t, 60>& random) {
    const std::size_t n = payload.size(), h = host.size();
    Bytes out;
    out.reserve(OBFS_TLS_HELLO_BASE + h + n);
    // Record and handshake heads.
    out.insert(out.end(), {0x16, 0x03, 0x01});
    // Counts all that follows the five-byte record head. With an 11-byte host and 100 payload
    // bytes it is 212 + 111 = 323, the handshake length is four less, 319, and the extensions take
    // 79 + 111 = 190.
    put16(out, 212 + h + n);
    out.insert(out.end(), {0x01, 0x00});
    // The zero pushed just before is the top byte of the three-byte handshake length. The 208 is 2
    // for the version, 32 for time and random, 33 for the session id, 58 for the cipher suites, 2
    // for compression, 2 for the extensions' length and 79 for their fixed part.
    put16(out, 208 + h + n);
    out.insert(out.end(), {0x03, 0x03});
    // Sends the low four bytes of the time, highest first; the cast drops anything above. Together
    // with 28 random bytes they fill the 32-byte random field.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(unix_time >> shift));
    put(out, ConstByteSpan(random).first(28));
    // The session id's length, 32, which is what remains of the 60 random bytes after the first
    // 28.
    out.push_back(0x20);
    put(out, ConstByteSpan(random).subspan(28));
    put16(out, sizeof(kCipherSuites));
    put(out, kCipherSuites);
    out.insert(out.end(), {0x01, 0x00});
    // The 79 is 4 for the ticket's type and length, 9 for the framing of the server name and 66
    // for the fixed extensions.
    put16(out, 79 + h + n);
    // The session ticket carries the payload.
    out.insert(out.end(), {0x00, 0x23});
    put16(out, n);
    put(out, payload);
    // The server name.
    out.insert(out.end(), {0x00, 0x00});
    // Three nested lengths: the extension holds a two-byte list length, the list holds a type byte
    // and a two-byte name length, then comes the name. An 11-byte host gives 16, 14 and 11.
    put16(out, h + 5);
    put16(out, h + 3);
    out.push_back(0x00);
    put16(out, h);
    put(out, common::crypto::text_bytes(host));
    put(out, kFixedExtensions);
    return out;
}

Task<Result<ProxyStreamPtr>> ObfsTlsOutboundStreamHandler::handle(const Session&, ProxyStream*,
                                                                  ProxyStreamPtr transport) const {
    if (!transport) co_return fail_other("invalid input");
    co_return std::make_unique<ObfsTlsStream>(std::move(transport), host_);
}

ObfsTlsStream::ObfsTlsStream(ProxyStreamPtr lower, std::shared_ptr<const std::string> host)
    : lower_(std::move(lower)), host_(std::move(host)) {}

// ---- Read side -------------------------------------------------------------------------------

Result<void> ObfsTlsStream::skipped(std::size_t n) {
    if (n == 0) return fail(IoError::unexpected_eof("obfs tls server hello eof"));
    // Cannot go below zero, since both callers offer the stream below no more than skip_left_
    // bytes.
    skip_left_ -= n;
    if (skip_left_ == 0) {
        // The first record's type and version were among the skipped bytes: its length is next.
        read_state_ = ReadState::RecordHead;
        in_head_got_ = 3;
    }
    return {};
}

// Turns n raw bytes at the front of buf into payload, in place, and returns how many payload bytes
// now stand there. Heads may be split anywhere, as their bytes gather in in_head_ across calls.
// Take 10 bytes: a head with length 3, three body bytes, and the first two bytes of the next head.
// The body moves from offset 5 to 0, the two bytes are kept with in_head_got_ = 2, and the result
// is 3. An n of 0 is an error even between two records.
Result<std::size_t> ObfsTlsStream::unwrap(ByteSpan buf, std::size_t n) {
    if (n == 0) return fail(IoError::unexpected_eof("obfs tls eof"));
    std::size_t in = 0, out = 0;
    while (in < n) {
        if (read_state_ == ReadState::RecordHead) {
            const std::size_t k = std::min(n - in, OBFS_TLS_RECORD_HEAD - in_head_got_);
            std::memcpy(in_head_.data() + in_head_got_, buf.data() + in, k);
            in_head_got_ += k;
            in += k;
            if (in_head_got_ == OBFS_TLS_RECORD_HEAD) {
                // The length is big-endian: 0x01 0x2C means 300 body bytes to come.
                in_left_ = (std::size_t{in_head_[3]} << 8) | in_head_[4];
                in_head_got_ = 0;
                in_head_ = {};
                // An empty record goes straight on to the next head.
                if (in_left_ > 0) read_state_ = ReadState::RecordBody;
            }
        } else {
            const std::size_t k = std::min(n - in, in_left_);
            // Source and target can overlap, hence memmove. Writing in place cannot run over
            // unread input because out never passes in.
            if (out != in) std::memmove(buf.data() + out, buf.data() + in, k);
            out += k;
            in += k;
            in_left_ -= k;
            if (in_left_ == 0) read_state_ = ReadState::RecordHead;
        }
    }
    return out;
}

Task<Result<std::size_t>> ObfsTlsStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    // A scratch area whose content is dropped. Only skip_left_ carries over to the next call, so
    // losing the array when a read is abandoned costs nothing.
    std::array<std::uint8_t, OBFS_TLS_SERVER_HELLO_SKIP> skip;
    while (read_state_ == ReadState::SkipHello) {
        // The read is capped at what is left to skip, so bytes of the records behind it are not
        // swallowed.
        auto n = co_await lower_->read(ByteSpan(skip).first(skip_left_));
        if (!n) co_return fail(std::move(n.error()));
        if (auto s = skipped(*n); !s) co_return fail(std::move(s.error()));
    }
    for (;;) {
        // The raw bytes go straight into the caller's buffer, as unwrapping only makes them fewer.
        // Even a one-byte buf gets there: five rounds collect a head, and the sixth returns a body
        // byte.
        auto n = co_await lower_->read(buf);
        if (!n) co_return fail(std::move(n.error()));
        auto k = unwrap(buf, *n);
        // Only head bytes came: read on, never an empty read.
        if (!k || *k > 0) co_return k;
    }
}

std::optional<Result<std::size_t>> ObfsTlsStream::try_read(ByteSpan buf) {
    using R = Result<std::size_t>;
    if (buf.empty()) return R(std::size_t{0});
    std::array<std::uint8_t, OBFS_TLS_SERVER_HELLO_SKIP> skip;
    while (read_state_ == ReadState::SkipHello) {
        auto n = lower_->try_read(ByteSpan(skip).first(skip_left_));
        if (!n) return std::nullopt;
        if (!*n) return n;
        if (auto s = skipped(**n); !s) return R(fail(std::move(s.error())));
    }
    for (;;) {
        auto n = lower_->try_read(buf);
        // Bytes of the hello or of a head taken in earlier rounds are already recorded in members,
        // so giving no answer here loses nothing.
        if (!n) return std::nullopt;
        if (!*n) return n;
        auto k = unwrap(buf, **n);
        if (!k || *k > 0) return k;
    }
}

// ---- Write side ------------------------------------------------------------------------------

Result<void> ObfsTlsStream::start_hello(ConstByteSpan buf) {
    std::array<std::uint8_t, 60> random{};
    // Drawn before any member changes, so a failure leaves HelloPending and host_ as they were and
    // a later write can try again.
    if (!common::crypto::random_bytes(random)) return fail_other("crypto error");
    hello_payload_ = obfs_tls_hello_payload(buf.size(), host_->size());
    hello_ = build_obfs_tls_hello(buf.first(hello_payload_), *host_, unix_seconds(), random);
    // The host is needed for this one hello. start_hello() must not run again after this, which
    // the change of state ensures.
    host_.reset();
    hello_written_ = 0;
    write_state_ = WriteState::HelloSending;
    return {};
}

Result<bool> ObfsTlsStream::took_hello_bytes(const Result<std::size_t>& w) {
    if (!w) return fail(w.error());
    // A stream below that takes nothing would have us offer the same bytes for ever.
    if (*w == 0) return fail(write_zero());
    hello_written_ += *w;
    if (hello_written_ < hello_.size()) return false;
    hello_ = Bytes{};
    // Zero means that no record is open, so the next write with data begins one.
    out_left_ = 0;
    write_state_ = WriteState::BodySending;
    return true;
}

void ObfsTlsStream::start_record(ConstByteSpan buf) {
    // A longer buf is cut here and the write reports a short count; the rest needs another write
    // and another record.
    out_record_ = std::min(buf.size(), OBFS_TLS_MAX_RECORD);
    out_head_ = {kApplicationData, 0x03, 0x03, static_cast<std::uint8_t>(out_record_ >> 8),
                 static_cast<std::uint8_t>(out_record_)};
    out_head_written_ = 0;
    write_state_ = WriteState::HeadSending;
}

ConstByteSpan ObfsTlsStream::head_rest() const {
    return ConstByteSpan(out_head_).subspan(out_head_written_);
}

// Books a write that may have covered both the head and payload behind it, and returns the payload
// part. With 5 head bytes left, a count of 3 gives 0 and stays in HeadSending. A count of 12 gives
// 7 and leaves out_record_ - 7 bytes for the body. A count of 5 gives 0 but moves to BodySending.
Result<std::size_t> ObfsTlsStream::took_head_bytes(const Result<std::size_t>& w) {
    if (!w) return fail(w.error());
    if (*w == 0) return fail(write_zero());
    const std::size_t rest = OBFS_TLS_RECORD_HEAD - out_head_written_;
    if (*w < rest) {
        out_head_written_ += *w;
        return std::size_t{0};
    }
    const std::size_t payload = *w - rest;
    out_left_ = out_record_ - payload;
    write_state_ = WriteState::BodySending;
    return payload;
}

Result<std::size_t> ObfsTlsStream::took_body_bytes(const Result<std::size_t>& w) {
    if (!w) return fail(w.error());
    if (*w == 0) return fail(write_zero());
    // Both callers offer at most out_left_ bytes, so this does not wrap.
    out_left_ -= *w;
    return *w;
}

Task<Result<std::size_t>> ObfsTlsStream::write(ConstByteSpan buf) {
    for (;;) {
        switch (write_state_) {
            case WriteState::HelloPending:
                if (auto s = start_hello(buf); !s) co_return fail(std::move(s.error()));
                break;
            case WriteState::HelloSending: {
                // The hello holds its own copy of the payload, so a resuming call's buf is not
                // read here. The caller must come back with the same bytes, and is told
                // hello_payload_, which can be less than the size of buf.
                const ConstByteSpan rest = ConstByteSpan(hello_).subspan(hello_written_);
                auto done = took_hello_bytes(co_await lower_->write(rest));
                if (!done) co_return fail(std::move(done.error()));
                if (*done) co_return hello_payload_;
                break;
            }
            case WriteState::BodySending:
                // Nothing to carry: no empty record goes out.
                if (buf.empty()) co_return std::size_t{0};
                // While a record is open, its head has already promised out_left_ more bytes; they
                // must come from the following writes before a new head may go out.
                if (out_left_ == 0) {
                    start_record(buf);
                    break;
                }
                co_return took_body_bytes(
                    co_await lower_->write(buf.first(std::min(out_left_, buf.size()))));
            case WriteState::HeadSending: {
                // Head and payload are offered together so that one lower write can take both. The
                // payload is capped at the length announced in the head, since anything beyond it
                // would be read as the next head.
                const ConstByteSpan parts[] = {head_rest(),
                                               buf.first(std::min(out_record_, buf.size()))};
                auto payload = took_head_bytes(co_await lower_->write_vectored(parts));
                // A result of 0 means that only head bytes went out. Returning it would look like
                // a write that took nothing, so the loop goes on with the rest of the head or with
                // the body.
                if (!payload || *payload > 0) co_return payload;
                break;
            }
        }
    }
}

std::optional<Result<std::size_t>> ObfsTlsStream::try_write(ConstByteSpan buf, bool more) {
    using R = Result<std::size_t>;
    for (;;) {
        switch (write_state_) {
            case WriteState::HelloPending:
                if (auto s = start_hello(buf); !s) return R(fail(std::move(s.error())));
                break;
            case WriteState::HelloSending: {
                auto w = lower_->try_write(ConstByteSpan(hello_).subspan(hello_written_), more);
                if (!w) return std::nullopt;
                auto done = took_hello_bytes(*w);
                if (!done) return R(fail(std::move(done.error())));
                if (*done) return R(hello_payload_);
                break;
            }
            case WriteState::BodySending: {
                if (buf.empty()) return R(std::size_t{0});
                // No record is opened for an empty buf, as the check above has returned by then.
                if (out_left_ == 0) {
                    start_record(buf);
                    break;
                }
                auto w = lower_->try_write(buf.first(std::min(out_left_, buf.size())), more);
                // The head may be out already while none of buf has been taken. The state stays at
                // BodySending with out_left_ set, so the next write continues inside that record.
                if (!w) return std::nullopt;
                return took_body_bytes(*w);
            }
            case WriteState::HeadSending: {
                // The payload follows at once, so the stream below may hold the head back for it.
                auto w = lower_->try_write(head_rest(), true);
                if (!w) return std::nullopt;
                // Only head bytes were offered, so a success is 0 here, and the loop either
                // finishes the head or tries the payload in BodySending.
                auto payload = took_head_bytes(*w);
                if (!payload) return R(std::move(payload));
                break;
            }
        }
    }
}

// Passes to the stream below only; a hello or record head that is partly sent is carried on by the
// next write, not by this.
Task<Result<void>> ObfsTlsStream::flush() {
    co_return co_await lower_->flush();
}

Task<Result<void>> ObfsTlsStream::shutdown() {
    co_return co_await lower_->shutdown();
}

}  // namespace vintrel::proxy::obfs
