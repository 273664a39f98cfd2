#include "proxy/chain/inbound.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "app/logger.h"
#include "common/bounded_queue.h"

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

// Completed streams wait here for the listener; it takes them at once, so a few places suffice
// (a finished handshake waits for room rather than being dropped).
constexpr std::size_t kReadyStreams = 16;

struct ChainIncoming::Shared {
    explicit Shared(InboundActors a) : actors(std::move(a)), ready(kReadyStreams) {}

    // One handshake ended (or the inner sequence did): the last one out closes the queue.
    void done_one() {
        std::lock_guard lk(mutex);
        if (--open == 0) ready.close();
    }
    void started_one() {
        std::lock_guard lk(mutex);
        ++open;
    }

    InboundActors actors;
    common::BoundedQueue<IncomingItem> ready;
    std::mutex mutex;
    std::size_t open = 1;  // the inner sequence itself, plus one per handshake under way
};

ChainIncoming::ChainIncoming(IncomingSequencePtr inner, InboundActors actors)
    : inner_(std::move(inner)), shared_(std::make_shared<Shared>(std::move(actors))) {}

ChainIncoming::~ChainIncoming() {
    // Handshakes still under way find the queue closed and drop their streams.
    shared_->ready.close();
}

Task<std::optional<IncomingItem>> ChainIncoming::next() {
    if (inner_) {
        auto ex = co_await boost::asio::this_coro::executor;
        taking_ = common::AbortOnDrop(common::spawn_abortable(ex, take_streams(std::move(inner_), shared_)));
    }
    co_return co_await shared_->ready.recv();
}

Task<void> ChainIncoming::take_streams(IncomingSequencePtr inner, std::shared_ptr<Shared> shared) {
    struct Done {
        Shared& s;
        ~Done() { s.done_one(); }
    } done{*shared};
    auto ex = co_await boost::asio::this_coro::executor;
    while (!shared->ready.is_closed()) {
        auto item = co_await inner->next();
        if (!item) break;
        auto* s = std::get_if<InboundStreamItem>(&*item);
        if (!s) {
            VLOG_WARN(kTarget, "unexpected non-stream chain inbound incoming transport");
            continue;
        }
        shared->started_one();
        (void)common::spawn_abortable(ex, finish(shared, std::move(*s)));
    }
}

Task<void> ChainIncoming::finish(std::shared_ptr<Shared> shared, InboundStreamItem item) {
    struct Done {
        Shared& s;
        ~Done() { s.done_one(); }
    } done{*shared};
    ProxyStreamPtr stream = std::move(item.stream);
    Session session = std::move(item.session);
    const auto& actors = shared->actors;
    for (std::size_t i = 0; i < actors.size(); ++i) {
        auto handler = actors[i]->stream();
        if (!handler) {
            VLOG_DEBUG(kTarget, "chain inbound incoming error: {}", handler.error().message);
            co_return;
        }
        auto result = co_await (*handler)->handle(clone_session(session), std::move(stream));
        if (!result) {
            VLOG_DEBUG(kTarget, "chain inbound incoming error: {}", result.error().message);
            co_return;
        }
        if (auto* st = std::get_if<InboundStreamItem>(&*result)) {
            stream = std::move(st->stream);
            session = std::move(st->session);
        } else if (auto* d = std::get_if<InboundDatagramItem>(&*result)) {
            IncomingItem out{std::move(*d)};
            (void)co_await shared->ready.send(std::move(out));
            co_return;
        } else {
            // A sequence inside a sequence: nothing can serve it, and the whole sequence ends.
            VLOG_WARN(kTarget, "unexpected chain inbound incoming transport");
            shared->ready.close();
            co_return;
        }
    }
    // Named, not a temporary inside the co_await: the compiler mishandles those.
    IncomingItem out{InboundStreamItem{std::move(stream), std::move(session)}};
    (void)co_await shared->ready.send(std::move(out));
}

}  // namespace vintrel::proxy::chain
