#include "app/api/api_server.h"

#include "common/abort_handle.h"
#include "common/log.h"
#include "common/tcp_listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vintrel::app::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr const char* kTarget = "vintrel::app::api::api_server";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The answer to a request the parser refused; nothing for a client that went away or fell silent.
std::optional<http::status> refusal_status(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
        return http::status::payload_too_large;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec.category() == http::make_error_code(http::error::bad_target).category())
        return http::status::bad_request;
    return std::nullopt;
}

// Answers, ends our sending side, and reads what the client still sends until it closes or the
// linger time is up: closing with unread bytes would reset the connection and could take the
// answer with it.
Task<void> refuse(beast::tcp_stream& stream, http::status status, const ApiLimits& limits,
                  std::string_view body = {}) {
    http::response<http::string_body> res{status, 11};
    res.keep_alive(false);
    if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(body);
    res.prepare_payload();
    stream.expires_after(limits.idle);
    auto [wec, written] = co_await http::async_write(stream, res, kUseTuple);
    // Beast reports the end of a "Connection: close" message as end_of_stream: written in full.
    if (wec && wec != http::error::end_of_stream) co_return;
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(limits.linger);
    std::array<char, 4096> scratch;
    while (true) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
        if (rec) co_return;
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The Host values a request to this API may carry: its own address with its port (the listen
// address, and the one a connection came in on when the API listens on all of them), or
// localhost, 127.0.0.1 or [::1] with the port; without the port as well where it is HTTP's 80.
std::vector<std::string> own_hosts(const SocketAddr& listen, const SocketAddr& local) {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
    for (const auto* a : {&listen, &local}) {
        const auto text = a->to_string();
        names.push_back(text.substr(0, text.rfind(':')));
    }
    std::vector<std::string> out;
    for (const auto& n : names) {
        out.push_back(fmt::format("{}:{}", n, local.port));
        if (local.port == 80) out.push_back(n);
    }
    return out;
}

// The control API has no authentication, so it must answer only the user's own programs. Every
// program of the machine can reach it, and so can a web page open in the user's browser: as a
// cross-site request (a form's POST to /shutdown needs no preflight) or through a DNS-rebinding
// name that resolves to loopback (which would let the page read every session's destination). A
// browser always names the page's host in Host, and sends Origin on such requests; curl and
// scripts name the address they dial and send no Origin. This is the form local daemons use:
// 400 for a target that is not a plain path (absolute-form, as a proxy would get it) and for a
// missing (HTTP/1.1) or repeated Host; 403 for a Host that is not ours and for any Origin.
std::optional<std::pair<http::status, std::string>> refuse_caller(
    const http::request_header<>& req, const std::vector<std::string>& hosts) {
    using Refusal = std::pair<http::status, std::string>;
    if (!req.target().starts_with('/'))
        return Refusal{http::status::bad_request, "the request target must be a path\n"};
    const auto host_count = req.count(http::field::host);
    if (host_count > 1) return Refusal{http::status::bad_request, "more than one Host header\n"};
    if (host_count == 0) {
        // HTTP/1.0 has no Host to demand, and no browser sends a request without one.
        if (req.version() >= 11) return Refusal{http::status::bad_request, "no Host header\n"};
    } else {
        const auto host = req[http::field::host];
        if (std::none_of(hosts.begin(), hosts.end(),
                         [&](const std::string& h) { return iequals(h, host); }))
            return Refusal{http::status::forbidden,
                           "the control API answers only requests to its own address\n"};
    }
    if (req.count(http::field::origin) > 0)
        return Refusal{http::status::forbidden,
                       "the control API answers no request from a web page\n"};
    return std::nullopt;
}

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const ApiRuntime> runtime,
                            SocketAddr listen, ApiLimits limits) {
    boost::system::error_code local_ec;
    const auto local = socket.local_endpoint(local_ec);
    const auto hosts =
        own_hosts(listen, local_ec ? listen : SocketAddr(local.address(), local.port()));
    beast::tcp_stream stream(std::move(socket));
    // The parser bounds the head and the body but not a chunk's size line (its extensions): the
    // buffer's own limit does, and a request that reaches it is refused as too large.
    beast::flat_buffer buffer(limits.header_limit + limits.body_limit);
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits.header_limit);
        parser.body_limit(limits.body_limit);
        boost::system::error_code ec;
        // The idle clock restarts with every read that brings bytes.
        while (!ec && !parser.is_done()) {
            stream.expires_after(limits.idle);
            auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
            ec = rec;
        }
        if (ec) {
            if (auto status = refusal_status(ec)) co_await refuse(stream, *status, limits);
            co_return;
        }

        const auto& req = parser.get();
        if (auto refusal = refuse_caller(req, hosts)) {
            VLOG_DEBUG(kTarget, "api request refused with {}: {}",
                       static_cast<unsigned>(refusal->first),
                       refusal->second.substr(0, refusal->second.size() - 1));
            co_await refuse(stream, refusal->first, limits, refusal->second);
            co_return;
        }
        auto answer = co_await answer_request(*runtime, req.method(), req.target());
        http::response<http::string_body> res{answer.status, req.version()};
        if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
        res.body() = std::move(answer.body);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        stream.expires_after(limits.idle);
        auto [wec, written] = co_await http::async_write(stream, res, kUseTuple);
        // A "Connection: close" answer ends in end_of_stream, and the connection with it.
        if (wec || !res.keep_alive()) co_return;
    }
}

Runner accept_loop(tcp::acceptor acceptor, std::shared_ptr<const ApiRuntime> runtime,
                   SocketAddr listen, ApiLimits limits) {
    auto ex = acceptor.get_executor();
    while (true) {
        auto [ec, socket] = co_await common::accept_retrying(acceptor, kTarget, "api server");
        if (ec) {
            if (ec != asio::error::operation_aborted)
                VLOG_WARN(kTarget, "api server accept failed: {}", IoError::from_code(ec).message);
            co_return;
        }
        boost::system::error_code opt;
        socket.set_option(tcp::no_delay(true), opt);
        // The handle is dropped: the connection runs by itself until it ends or the engine stops.
        (void)common::spawn_abortable(ex,
                                      serve_connection(std::move(socket), runtime, listen, limits));
    }
}

}  // namespace

Result<Runner> api_serve(std::shared_ptr<const ApiRuntime> runtime, const SocketAddr& addr,
                         const asio::any_io_executor& executor, ApiLimits limits) {
    VLOG_INFO(kTarget, "api server listening tcp {}", addr.to_string());
    auto acceptor = common::listen_tcp(executor, addr.tcp());
    if (!acceptor)
        return fail(acceptor.error().kind, fmt::format("error binding to {}: {}", addr.to_string(),
                                                       acceptor.error().message));
    if (!addr.ip.is_loopback())
        VLOG_WARN(kTarget,
                  "the control API has no authentication and is reachable from other hosts on {}",
                  addr.to_string());
    return accept_loop(std::move(*acceptor), std::move(runtime), addr, limits);
}

}  // namespace vintrel::app::api
