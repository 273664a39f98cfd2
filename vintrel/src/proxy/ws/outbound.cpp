/*
 * Runs the client's half of a WebSocket upgrade on a stream that is already open. The configured
 * path and headers and the session's destination become a checked URL, the URL becomes the request
 * text, and the answer is checked against the key sent before the stream is wrapped for framing.
 * Nothing is written until the URL and every header have passed their checks. A failure at any
 * step ends the attempt and drops the stream, with no retry.
 */
#include "proxy/ws/outbound.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cctype>
#include <sstream>

#include "option/option.h"
#include "proxy/http/head.h"
#include "proxy/ws/handshake.h"
#include "proxy/ws/stream.h"

namespace vintrel::proxy::ws {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// Refuses characters that would end the host early in a URL or a header line: "a/b" would move "b"
// into the path. Bytes above 0x7F pass.
bool is_url_host(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F ||
            std::string_view("/?#@\\").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    return true;
}

// "?" is allowed, so a configured path may carry a query; "#" is not, since a fragment is never
// sent to a server.
bool is_url_path(std::string_view path) {
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7F || c == '#') return false;
    }
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string error_text(websocket::error e) {
    return websocket::make_error_code(e).message();
}

}  // namespace

Result<WsUrl> ws_url(const Headers& headers, const std::string& path,
                     const SocksAddr& destination) {
    WsUrl url;
    auto host = headers.find("Host");
    url.host = host != headers.end() ? host->second : socks_addr_host(destination);
    // An IPv6 address names the URL's host only in brackets.
    boost::system::error_code ec;
    // Parsing is only a test here: "::1" succeeds and becomes "[::1]", while a name, an IPv4
    // address or an already bracketed "[::1]" fails and stays as it is.
    boost::asio::ip::make_address_v6(url.host, ec);
    if (!ec) url.host = "[" + url.host + "]";
    if (path.empty()) {
        url.target = "/";
    } else if (path.front() == '/') {
        url.target = path;
    } else {
        url.target = "/" + path;  // a relative reference against a host with an empty path
    }
    if (!is_url_host(url.host) || !is_url_path(url.target))
        return fail_other("invalid ws url " + url.text());
    return url;
}

Result<std::string> build_ws_request(const WsUrl& url, const Headers& headers, std::string_view key,
                                     std::string_view user_agent) {
    http::request<http::empty_body> req{http::verb::get, url.target, 11};
    req.set(http::field::host, url.host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    // set() compares names without case and replaces, so of "X-A" and "x-a" the later in map
    // order, "x-a", is the one sent.
    for (const auto& [name, value] : headers) {
        if (upper(name) == "HOST") continue;
        if (!proxy::http::is_token(name)) return fail_other("invalid header name " + name);
        if (!is_valid_header_value(value)) return fail_other("invalid value of header " + name);
        req.set(name, value);
    }
    // Set after the loop so that it wins over a configured User-Agent; when empty, the configured
    // one stays.
    if (!user_agent.empty()) {
        if (!is_valid_header_value(user_agent))
            return fail_other("invalid value of header User-Agent");
        req.set(http::field::user_agent, user_agent);
    }
    std::ostringstream text;
    text << req;
    return text.str();
}

Task<Result<ProxyStreamPtr>> WebSocketOutboundStreamHandler::handle(
    const Session& session, ProxyStream*, ProxyStreamPtr transport) const {
    if (!transport) co_return fail_other("invalid input");
    auto url = ws_url(headers_, path_, session.destination);
    if (!url) co_return fail(std::move(url.error()));
    auto failed = [&](const std::string& why) {
        return IoError::other("connect ws " + url->text() + " failed: " + why);
    };

    const std::string key = new_websocket_key();
    auto request = build_ws_request(*url, headers_, key, option::http_user_agent());
    if (!request) co_return fail(failed(request.error().message));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request->data());
    if (auto w = co_await write_all(*transport, ConstByteSpan(bytes, request->size())); !w)
        co_return fail(failed(w.error().message));
    // The layer below may hold written bytes back, and waiting for an answer to a request that
    // never left would hang.
    if (auto f = co_await transport->flush(); !f) co_return fail(failed(f.error().message));

    auto head = co_await read_http_head(*transport);
    if (!head) co_return fail(failed(head.error().message));
    if (head->malformed) co_return fail(failed("malformed header"));
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a 101 answer has no body
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head->head), ec);
    if (ec) co_return fail(failed(ec.message()));
    if (!parser.is_header_done()) co_return fail(failed("incomplete response header"));
    const auto& res = parser.get();
    // Any other status fails, redirects included: they are not followed.
    if (res.result() != http::status::switching_protocols)
        co_return fail(failed(error_text(websocket::error::upgrade_declined)));
    // Token lists match without case and among several entries, so "Connection: keep-alive,
    // Upgrade" passes below; a missing header reads as empty and fails.
    if (!http::token_list(res[http::field::upgrade]).exists("websocket"))
        co_return fail(failed(error_text(websocket::error::no_upgrade)));
    if (!http::token_list(res[http::field::connection]).exists("upgrade"))
        co_return fail(failed(error_text(websocket::error::no_connection_upgrade)));
    // Compared byte for byte, because case carries meaning in base64.
    if (res[http::field::sec_websocket_accept] != websocket_accept_key(key))
        co_return fail(failed(error_text(websocket::error::bad_sec_accept)));
    // The server may send frames right behind its answer; those read along with the head go in as
    // the first input, or they would be lost.
    co_return std::make_unique<WebSocketStream>(std::move(transport), WebSocketStream::Role::Client,
                                                std::move(head->rest));
}

}  // namespace vintrel::proxy::ws
