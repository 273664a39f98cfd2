#include "proxy/chain/inbound.h"

#include "app/logger.h"

namespace vintrel::proxy::chain {

namespace {

constexpr const char* kTarget = "vintrel::proxy::chain::inbound";

InboundActors actors_after(const InboundActors& actors, std::size_t i) {
    return InboundActors(actors.begin() + static_cast<std::ptrdiff_t>(i + 1), actors.end());
}

}  // namespace

Task<Result<InboundTransport>> ChainInboundStreamHandler::handle(Session session,
                                                                 ProxyStreamPtr stream) const {
    for (std::size_t i = 0; i < actors_.size(); ++i) {
        auto handler = actors_[i]->stream();
        if (!handler) co_return fail(std::move(handler.error()));
        auto result = co_await (*handler)->handle(clone_session(session), std::move(stream));
        if (!result) co_return fail(std::move(result.error()));
        if (auto* s = std::get_if<InboundStreamItem>(&*result)) {
            stream = std::move(s->stream);
            session = std::move(s->session);
        } else if (std::holds_alternative<InboundDatagramItem>(*result)) {
            co_return std::move(*result);  // a UDP association: the remaining actors do not apply
        } else if (auto* seq = std::get_if<IncomingSequencePtr>(&*result)) {
            IncomingSequencePtr wrapped =
                std::make_unique<ChainIncoming>(std::move(*seq), actors_after(actors_, i));
            co_return InboundTransport{std::move(wrapped)};
        } else {
            co_return fail_other("invalid transport");
        }
    }
    co_return InboundTransport{InboundStreamItem{std::move(stream), std::move(session)}};
}

Task<Result<InboundTransport>> ChainInboundDatagramHandler::handle(
    InboundDatagramPtr datagram) const {
    std::optional<Session> session;
    for (std::size_t i = 0; i < actors_.size(); ++i) {
        auto handler = actors_[i]->datagram();
        if (!handler) co_return fail(std::move(handler.error()));
        auto result = co_await (*handler)->handle(std::move(datagram));
        if (!result) co_return fail(std::move(result.error()));
        if (auto* d = std::get_if<InboundDatagramItem>(&*result)) {
            datagram = std::move(d->datagram);
            session = std::move(d->session);
        } else if (auto* seq = std::get_if<IncomingSequencePtr>(&*result)) {
            IncomingSequencePtr wrapped =
                std::make_unique<ChainIncoming>(std::move(*seq), actors_after(actors_, i));
            co_return InboundTransport{std::move(wrapped)};
        } else {
            // A datagram side never hands back a bare stream in this engine; treat it like Empty.
            co_return fail_other("invalid transport");
        }
    }
    co_return InboundTransport{InboundDatagramItem{std::move(datagram), std::move(session)}};
}

Task<std::optional<IncomingItem>> ChainIncoming::next() {
    while (!ended_) {
        auto item = co_await inner_->next();
        if (!item) co_return std::nullopt;
        auto* s = std::get_if<InboundStreamItem>(&*item);
        if (!s) {
            VLOG_WARN(kTarget, "unexpected non-stream chain inbound incoming transport");
            continue;
        }
        ProxyStreamPtr stream = std::move(s->stream);
        Session session = std::move(s->session);
        std::optional<IncomingItem> out;
        bool dropped = false;
        for (std::size_t i = 0; i < actors_.size() && !dropped && !out; ++i) {
            auto handler = actors_[i]->stream();
            if (!handler) {
                VLOG_DEBUG(kTarget, "chain inbound incoming error: {}", handler.error().message);
                dropped = true;
                break;
            }
            auto result = co_await (*handler)->handle(clone_session(session), std::move(stream));
            if (!result) {
                VLOG_DEBUG(kTarget, "chain inbound incoming error: {}", result.error().message);
                dropped = true;
            } else if (auto* st = std::get_if<InboundStreamItem>(&*result)) {
                stream = std::move(st->stream);
                session = std::move(st->session);
            } else if (auto* d = std::get_if<InboundDatagramItem>(&*result)) {
                out.emplace(std::move(*d));
            } else {
                VLOG_WARN(kTarget, "unexpected chain inbound incoming transport");
                ended_ = true;
                co_return std::nullopt;
            }
        }
        if (dropped) continue;
        if (out) co_return out;
        co_return IncomingItem{InboundStreamItem{std::move(stream), std::move(session)}};
    }
    co_return std::nullopt;
}

}  // namespace vintrel::proxy::chain
