/*
 * Passes one accepted connection and its session through the actors, each getting what the one
 * before returned, then multiplexes the result. The session that comes out last is the template
 * for every stream next() yields.
 */
#include "proxy/amux/inbound.h"

#include <boost/asio/this_coro.hpp>

namespace vintrel::proxy::amux {

Task<Result<InboundTransport>> AMuxInboundStreamHandler::handle(Session session,
                                                                ProxyStreamPtr stream) const {
    for (const auto& actor : actors_) {
        auto side = actor->stream();
        if (!side) co_return fail(std::move(side.error()));
        auto result = co_await (*side)->handle(std::move(session), std::move(stream));
        if (!result) co_return fail(std::move(result.error()));
        auto* item = std::get_if<InboundStreamItem>(&*result);
        // The acceptor runs on exactly one stream, so an actor that yields a sequence of its own
        // ends the setup here.
        if (!item) co_return fail_other("invalid amux transport");
        stream = std::move(item->stream);
        session = std::move(item->session);
    }
    auto acceptor =
        std::make_unique<MuxAcceptor>(co_await boost::asio::this_coro::executor, std::move(stream));
    co_return InboundTransport{IncomingSequencePtr(
        std::make_unique<AMuxIncoming>(std::move(session), std::move(acceptor)))};
}

Task<std::optional<IncomingItem>> AMuxIncoming::next() {
    auto stream = co_await acceptor_->accept();
    // accept() gives null once the accept queue is closed, for instance when the receive loop
    // ends.
    if (!stream) co_return std::nullopt;
    Session s = clone_session(session_);
    s.stream_id = stream->stream_id();
    co_return IncomingItem{InboundStreamItem{ProxyStreamPtr(std::move(stream)), std::move(s)}};
}

}  // namespace vintrel::proxy::amux
