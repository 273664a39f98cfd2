// The simple-obfs HTTP layer: the first payload travels as the body of a WebSocket-upgrade-looking
// "GET" request, the head of the server's reply is dropped, and from then on bytes pass unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "proxy/mod.h"

namespace vintrel::proxy::obfs {

using SharedBytes = std::shared_ptr<const Bytes>;

// The room for the server's reply head: a head that does not end within it is refused.
inline constexpr std::size_t OBFS_HTTP_REPLY_HEAD_MAX = 1024;

// "GET <path> HTTP/1.1\r\nHost: <host>\r\nUser-Agent: curl/7.<0..50>.<0..1>\r\nUpgrade:
// websocket\r\nConnection: Upgrade\r\nSec-Websocket-Key: ": path and host go in byte for byte.
// The User-Agent version is drawn here, once per handler.
SharedBytes build_obfs_request_prefix(std::string_view path, std::string_view host);

class ObfsHttpOutboundStreamHandler final : public OutboundStreamHandler {
public:
    explicit ObfsHttpOutboundStreamHandler(SharedBytes request_prefix)
        : request_prefix_(std::move(request_prefix)) {}

    // Never dials: it dresses the stream of the layer below.
    ConnectAddress connect_address() const override { return ConnectAddress::chained(); }
    // Wraps the transport; nothing is written or read yet. Without one: "invalid input".
    Task<Result<ProxyStreamPtr>> handle(const Session& session, ProxyStream* inbound,
                                        ProxyStreamPtr transport) const override;

private:
    SharedBytes request_prefix_;
};

// Concurrency: one task may read while another writes; the two directions share no field. A
// read or write abandoned at a suspension point keeps its progress in the object.
class ObfsHttpStream final : public ProxyStream {
public:
    ObfsHttpStream(ProxyStreamPtr lower, SharedBytes request_prefix);

    // The first read drops the reply head (up to its "\r\n\r\n"): an end before it is "obfs
    // response too short", a head that fills OBFS_HTTP_REPLY_HEAD_MAX bytes without ending "obfs
    // response too large" (both kind other). Then bytes pass unchanged.
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    // The first write sends the whole request with all of buf as its body and reports buf's size
    // once the stream below has taken it all (an empty buf sends a request with length 0). Later
    // writes pass unchanged; an empty one sends nothing.
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<void>> flush() override;
    Task<Result<void>> shutdown() override;

    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // A request the stream below does not take whole at once leaves the call unanswered; the
    // write() that follows completes it.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;

private:
    enum class ReadState : std::uint8_t { HeadPending, Remainder, Through };
    enum class WriteState : std::uint8_t { RequestPending, RequestSending, Through };

    // HeadPending: the room left for the head, or the "too large" error.
    Result<ByteSpan> head_room();
    // Takes n bytes just read into the head buffer; "too short" when n is 0.
    Result<void> took_head_bytes(std::size_t n);
    // Remainder: hands out buffered bytes after the head. Nothing: none were left, read on.
    std::optional<std::size_t> take_remainder(ByteSpan buf);
    // RequestPending: builds the request around buf; a failing random source is "crypto error".
    Result<void> start_request(ConstByteSpan buf);
    // RequestSending: what is left of the request, and the bookkeeping of a lower write.
    ConstByteSpan request_rest() const;
    Result<bool> took_request_bytes(const Result<std::size_t>& w);

    ProxyStreamPtr lower_;

    ReadState read_state_ = ReadState::HeadPending;
    Bytes head_;  // OBFS_HTTP_REPLY_HEAD_MAX bytes while the head or its remainder is held
    std::size_t head_len_ = 0, head_pos_ = 0;

    WriteState write_state_ = WriteState::RequestPending;
    SharedBytes prefix_;
    // The writing side's alone: an awaited write below sends from it, and only that side frees it.
    Bytes request_;
    std::size_t request_written_ = 0;
    std::size_t request_payload_ = 0;  // the count the first write reports
};

}  // namespace vintrel::proxy::obfs
