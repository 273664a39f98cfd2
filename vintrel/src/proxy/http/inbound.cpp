#include "proxy/http/inbound.h"

#include "proxy/http/head.h"
#include "proxy/http/stream.h"

#include "common/race.h"

#include <array>
#include <chrono>
#include <memory>

namespace vintrel::proxy::http {

namespace {

constexpr std::string_view kConnectReply = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
// What a refused client may still send before it reads the answer (a head of a megabyte, say)
// is read and dropped up to this much, and for this long, so that the connection closes in order,
// answer included; a client that sends on slowly is cut at the time.
constexpr std::size_t kMaxDrainAfterRefusal = 4 * 1024 * 1024;
constexpr auto kMaxDrainTimeAfterRefusal = std::chrono::seconds(2);

// Heads that an origin could read otherwise than we do are answered with 400 and closed, as a
// standard proxy does; a failed write changes nothing, the connection closes either way. Closing
// with unread bytes would reset the connection and could take the answer with it, so what the
// client still sends is read and dropped until it closes (within a head's size and the
// handshake's time-out). A head past the size limit is answered 431 the same way.
Task<void> answer_and_close(ProxyStream& client, std::string_view answer) {
    auto reply = ConstByteSpan(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    if (!co_await write_all(client, reply) || !co_await client.flush() ||
        !co_await client.shutdown())
        co_return;
    const auto until = std::chrono::steady_clock::now() + kMaxDrainTimeAfterRefusal;
    std::array<std::uint8_t, 1024> sink;
    for (std::size_t drained = 0; drained <= kMaxDrainAfterRefusal;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return;
        auto n = co_await common::with_timeout(client.read(sink), left, "timed out");
        if (!n || *n == 0) co_return;
        drained += *n;
    }
}

}  // namespace

const std::shared_ptr<chain::HandshakeBound>& HttpInboundStreamHandler::heads_in_progress() {
    // Every application of the desktop comes from one address, the loopback one, so an address
    // may have as many heads under way as its network: a burst of a browser's connections is
    // never refused, while the heads of a host that owns a whole network stay within a quarter
    // of the node's.
    static const auto bound = std::make_shared<chain::HandshakeBound>(
        chain::HandshakeBound::Limits{.per_address = 512, .per_network = 512, .per_node = 2048});
    return bound;
}

Task<Result<InboundTransport>> HttpInboundStreamHandler::handle(Session session,
                                                                ProxyStreamPtr stream) const {
    // Until its head is read and answered, a connection counts against its client's address and
    // network and the node: a host with many addresses that trickles heads, or never ends them,
    // cannot take every connection the listener could serve.
    auto ticket = chain::HandshakeBound::enter(bound_, session.source.ip);
    if (!ticket) co_return fail_other("too many request heads in progress");
    // A head comes whole at once from every client there is; one that trickles in is cut at a
    // time of its own, well before the accept time-out.
    auto read = co_await common::with_timeout(read_head(*stream, kMaxRequestHead), head_timeout_,
                                              "timed out reading the request head");
    if (!read) co_return fail(std::move(read.error()));
    switch (read->outcome) {
        case ReadHead::Outcome::Whole: break;
        case ReadHead::Outcome::Ended:
            co_return fail(IoError::unexpected_eof("end of stream inside the request head"));
        case ReadHead::Outcome::Bad:
            co_await answer_and_close(*stream, kBadRequestReply);
            co_return fail(bad_request_error());
        case ReadHead::Outcome::TooLarge:
            co_await answer_and_close(*stream, kHeadTooLargeReply);
            co_return fail_other("request head too large");
    }
    const Bytes& acc = read->bytes;
    const std::size_t head_len = read->head_len;

    auto head = parse_request_head(ConstByteSpan(acc.data(), head_len));
    if (!head) co_return fail(std::move(head.error()));
    if (head->kind == HttpRequestKind::Forward && unusable_framing(*head)) {
        co_await answer_and_close(*stream, kBadRequestReply);
        co_return fail(bad_request_error());
    }
    auto destination = uri_to_destination(head->uri);
    if (!destination) co_return fail(std::move(destination.error()));
    Bytes early(acc.begin() + static_cast<std::ptrdiff_t>(head_len + kHeadEnd.size()), acc.end());

    ProxyStreamPtr out;
    switch (head->kind) {
        case HttpRequestKind::Connect: {
            auto reply = ConstByteSpan(reinterpret_cast<const std::uint8_t*>(kConnectReply.data()),
                                       kConnectReply.size());
            if (auto w = co_await write_all(*stream, reply); !w)
                co_return fail(std::move(w.error()));
            // Bytes the client sent ahead of the reply belong to the tunnel: keep them.
            out = std::make_unique<HttpInboundStream>(std::move(early), std::move(stream));
            break;
        }
        case HttpRequestKind::Forward: {
            // The body is framed by the head as the origin gets it.
            rewrite_to_origin(*head, *destination);
            out = std::make_unique<HttpInboundStream>(serialize_request_head(*head),
                                                      std::move(stream), *head, *destination,
                                                      std::move(early));
            break;
        }
        case HttpRequestKind::Other:
        case HttpRequestKind::Asterisk: co_return fail(bad_request_error());
    }
    session.destination = std::move(*destination);
    co_return InboundTransport{InboundStreamItem{std::move(out), std::move(session)}};
}

}  // namespace vintrel::proxy::http
