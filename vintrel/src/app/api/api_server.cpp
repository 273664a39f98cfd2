#include "app/api/api_server.h"

#include "app/logger.h"
#include "common/abort_handle.h"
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

#include <array>
#include <optional>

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
Task<void> refuse(beast::tcp_stream& stream, http::status status, const ApiLimits& limits) {
    http::response<http::string_body> res{status, 11};
    res.keep_alive(false);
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

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const ApiRuntime> runtime,
                            ApiLimits limits) {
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
                   ApiLimits limits) {
    auto ex = acceptor.get_executor();
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            if (common::is_transient_accept_error(ec)) {
                VLOG_WARN(kTarget, "api server accept failed: {}, accepting again",
                          IoError::from_code(ec).message);
                asio::steady_timer pause(ex, common::kAcceptRetryPause);
                co_await pause.async_wait(kUseTuple);
                continue;
            }
            VLOG_WARN(kTarget, "api server accept failed: {}", IoError::from_code(ec).message);
            co_return;
        }
        boost::system::error_code opt;
        socket.set_option(tcp::no_delay(true), opt);
        // The handle is dropped: the connection runs by itself until it ends or the engine stops.
        (void)common::spawn_abortable(ex, serve_connection(std::move(socket), runtime, limits));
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
    return accept_loop(std::move(*acceptor), std::move(runtime), limits);
}

}  // namespace vintrel::app::api
