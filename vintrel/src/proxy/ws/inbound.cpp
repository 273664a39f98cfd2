/*
 * Accepts the server side of a WebSocket upgrade on an already open stream. The request head is
 * read, parsed by Beast and checked for the upgrade fields and then the path; a request that fails
 * these checks gets a 400 or 404 answer and an error. Otherwise the forwarded address, if there is
 * one, is noted in the session, the 101 answer is sent, and the stream is wrapped for framing
 * together with bytes already read past the head.
 */
#include "proxy/ws/inbound.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/log.h"
#include "option/option.h"
#include "proxy/http/head.h"
#include "proxy/ws/handshake.h"
#include "proxy/ws/stream.h"

namespace vintrel::proxy::ws {

namespace http = boost::beast::http;

namespace {

constexpr const char* kTarget = "vintrel::proxy::ws::inbound::stream";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

ConstByteSpan as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<boost::asio::ip::address> forwarded_address(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    std::optional<boost::asio::ip::address> last;
    while (true) {
        const auto comma = value.find(',');
        const auto item = trim(value.substr(0, comma));
        boost::system::error_code ec;
        auto ip = boost::asio::ip::make_address(std::string(item), ec);
        if (ec) break;
        last = ip;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return last;
}

Task<Result<InboundTransport>> WebSocketInboundStreamHandler::handle(Session session,
                                                                     ProxyStreamPtr stream) const {
    // Only the message of the underlying error is kept; its kind, such as unexpected end, is
    // replaced.
    auto failed = [](const std::string& why) { return IoError::other("accept ws failed: " + why); };
    // Refusals are answered, best effort, before the connection is dropped.
    auto refuse = [&](std::string_view answer) -> Task<void> {
        if (co_await write_all(*stream, as_bytes(answer))) (void)co_await stream->flush();
    };

    auto head = co_await read_http_head(*stream);
    if (!head) co_return fail(failed(head.error().message));
    if (head->malformed) {
        co_await refuse("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        co_return fail(failed("malformed header"));
    }
    http::request_parser<http::empty_body> parser;
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head->head), ec);
    if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
    if (ec) {
        co_await refuse("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        co_return fail(failed(ec.message()));
    }
    const auto& req = parser.get();
    if (!boost::beast::websocket::is_upgrade(req) || req[http::field::sec_websocket_key].empty() ||
        req[http::field::sec_websocket_version] != "13") {
        co_await refuse("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        co_return fail(failed("not a websocket upgrade request"));
    }

    // The path without its query; an empty path is the root.
    std::string_view path = req.target();
    // Without a '?' find gives npos and the whole target stays. "/ws?a=1" becomes "/ws", and
    // "?a=1" becomes empty, then "/". The comparison below is exact, so "/ws/" does not match
    // "/ws".
    path = path.substr(0, path.find('?'));
    if (path.empty()) path = "/";
    if (path != path_) {
        co_await refuse("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        co_return fail(failed("request refused with 404 Not Found"));
    }
    const auto& forwarded_name = option::http_forwarded_header();
    if (proxy::http::is_token(forwarded_name)) {
        auto it = req.find(forwarded_name);  // the first such field, its name compared without case
        if (it != req.end()) {
            // A value that yields no address leaves the session's field as it was, and the
            // connection is still accepted.
            if (auto ip = forwarded_address(it->value())) session.forwarded_source = *ip;
        }
    }

    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept_key(req[http::field::sec_websocket_key]) + "\r\n\r\n";
    if (auto w = co_await write_all(*stream, as_bytes(answer)); !w)
        co_return fail(failed(w.error().message));
    if (auto f = co_await stream->flush(); !f) co_return fail(failed(f.error().message));
    VLOG_DEBUG(kTarget, "accepted WS stream");
    // The stream is given away only here, after the answer is flushed, because refuse and the
    // writes above use it through the same pointer. The rest goes along since a client's first
    // frames may have arrived with its request.
    ProxyStreamPtr ws = std::make_unique<WebSocketStream>(
        std::move(stream), WebSocketStream::Role::Server, std::move(head->rest));
    co_return InboundTransport{InboundStreamItem{std::move(ws), std::move(session)}};
}

}  // namespace vintrel::proxy::ws
