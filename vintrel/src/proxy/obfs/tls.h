// The simple-obfs TLS layer: looks like a TLS 1.2 session without doing any TLS. The first
// payload rides in a hand-built ClientHello's session ticket, the server's hello is skipped, and
// from then on payload travels in application-data records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/mod.h"

namespace vintrel::proxy::obfs {

// The standard server corrupts a hello above this size and mishandles records whose payload is
// larger, so neither is ever sent.
inline constexpr std::size_t OBFS_TLS_MAX_RECORD = 16384;
// A hello is this many bytes plus the host and the payload it carries.
inline constexpr std::size_t OBFS_TLS_HELLO_BASE = 217;
// The reply bytes skipped before the first record's length (the server's hello and the first
// record's type and version).
inline constexpr std::size_t OBFS_TLS_SERVER_HELLO_SKIP = 105;
inline constexpr std::size_t OBFS_TLS_RECORD_HEAD = 5;

// How many bytes of a first write of `len` bytes the hello carries, for a host of `host_len`
// bytes: as many as keep the whole hello within OBFS_TLS_MAX_RECORD.
std::size_t obfs_tls_hello_payload(std::size_t len, std::size_t host_len);

// The ClientHello around `payload` (already cut to size) for `host`: `unix_time` goes in low 32
// bits, `random` fills the 28-byte random and the 32-byte session id.
Bytes build_obfs_tls_hello(ConstByteSpan payload, std::string_view host, std::uint64_t unix_time,
                           const std::array<std::uint8_t, 60>& random);

class ObfsTlsOutboundStreamHandler final : public OutboundStreamHandler {
public:
    explicit ObfsTlsOutboundStreamHandler(std::shared_ptr<const std::string> host)
        : host_(std::move(host)) {}

    // Never dials: it dresses the stream of the layer below.
    ConnectAddress connect_address() const override { return ConnectAddress::chained(); }
    // Wraps the transport; nothing is written or read yet. Without one: "invalid input".
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    std::shared_ptr<const std::string> host_;
};

// Concurrency: one task may read while another writes; the two directions share no field. A
// read or write abandoned at a suspension point keeps its progress in the object, and the
// caller's next write (with the same bytes, as the stream contract asks) resumes it.
class ObfsTlsStream final : public ProxyStream {
public:
    ObfsTlsStream(ProxyStreamPtr lower, std::shared_ptr<const std::string> host);

    // Skips the server's hello, then hands out record payloads only, unwrapped in place in buf.
    // The end of the stream is never clean: within the hello "obfs tls server hello eof", later
    // "obfs tls eof" (both kind unexpected end).
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    // The first write sends the hello carrying the first obfs_tls_hello_payload() bytes and
    // reports that count once the stream below took the whole hello. Later writes go out as
    // records of at most OBFS_TLS_MAX_RECORD payload bytes, head and payload in one vectored
    // write; each reports the payload bytes taken. An empty write after the first sends nothing.
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<void>> flush() override;
    Task<Result<void>> shutdown() override;

    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // A hello or record head the stream below takes only in part leaves the call unanswered; the
    // write() that follows goes on from there.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;

private:
    enum class ReadState : std::uint8_t { SkipHello, RecordHead, RecordBody };
    enum class WriteState : std::uint8_t { HelloPending, HelloSending, HeadSending, BodySending };

    // SkipHello: discards n reply bytes; "server hello eof" when n is 0.
    Result<void> skipped(std::size_t n);
    // Unwraps the n bytes just read into buf in place; returns the payload bytes left at its
    // front ("obfs tls eof" when n is 0).
    Result<std::size_t> unwrap(ByteSpan buf, std::size_t n);

    Result<void> start_hello(ConstByteSpan buf);
    // The bookkeeping of a lower write of the hello; true once all of it is taken.
    Result<bool> took_hello_bytes(const Result<std::size_t>& w);
    // BodySending with nothing left: opens a record for buf.
    void start_record(ConstByteSpan buf);
    ConstByteSpan head_rest() const;
    // The bookkeeping of a lower write in HeadSending: the payload bytes it carried.
    Result<std::size_t> took_head_bytes(const Result<std::size_t>& w);
    Result<std::size_t> took_body_bytes(const Result<std::size_t>& w);

    ProxyStreamPtr lower_;

    ReadState read_state_ = ReadState::SkipHello;
    std::size_t skip_left_ = OBFS_TLS_SERVER_HELLO_SKIP;
    std::array<std::uint8_t, OBFS_TLS_RECORD_HEAD> in_head_{};
    std::size_t in_head_got_ = 0;
    std::size_t in_left_ = 0;  // payload of the current record still to come

    WriteState write_state_ = WriteState::HelloPending;
    std::shared_ptr<const std::string> host_;
    // hello_ and out_head_ are the writing side's alone: an awaited write below sends from them,
    // and only that side changes them.
    Bytes hello_;
    std::size_t hello_written_ = 0, hello_payload_ = 0;
    std::array<std::uint8_t, OBFS_TLS_RECORD_HEAD> out_head_{};
    std::size_t out_record_ = 0;        // payload length of the record being started
    std::size_t out_head_written_ = 0;  // of its head
    std::size_t out_left_ = 0;          // payload of the current record still to write
};

}  // namespace vintrel::proxy::obfs
