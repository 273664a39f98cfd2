#include "proxy/chain/inbound.h"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/bounded_queue.h"
#include "common/log.h"
#include "common/race.h"
#include "proxy/dial.h"

namespace vintrel::proxy::chain {

namespace {

constexpr const char* kTarget = "vintrel::proxy::chain::inbound";

using namespace boost::asio::experimental::awaitable_operators;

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
                std::make_unique<ChainIncoming>(std::move(*seq), actors_after(actors_, i),
                                                StreamHandshakeLimits::from_options(true));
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
            // The sequence of a whole UDP socket (a QUIC endpoint's): it may wait for its first
            // client as long as it likes.
            IncomingSequencePtr wrapped =
                std::make_unique<ChainIncoming>(std::move(*seq), actors_after(actors_, i),
                                                StreamHandshakeLimits::from_options(false));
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

StreamHandshakeLimits StreamHandshakeLimits::from_options(bool one_connection) {
    StreamHandshakeLimits l{.deadline = option::handshake_timeout()};
    if (one_connection) l.first_stream_deadline = l.deadline;
    return l;
}

struct ChainIncoming::Shared {
    Shared(InboundActors a, StreamHandshakeLimits l)
        : actors(std::move(a)), limits(l), ready(kReadyStreams) {}

    // One task ended (a handshake, or the taking of the inner sequence): the last one out closes
    // the queue.
    void done_one() {
        std::lock_guard lk(mutex);
        if (--open == 0) ready.close();
    }
    // A stream begins its handshake, unless its address or the node has as many under way as
    // it may.
    std::optional<HandshakeBound::Ticket> start_handshake(const SocketAddr& source) {
        auto ticket = HandshakeBound::enter(limits.bound, source.ip);
        if (ticket) {
            std::lock_guard lk(mutex);
            ++open;
        }
        return ticket;
    }

    InboundActors actors;
    StreamHandshakeLimits limits;
    common::BoundedQueue<IncomingItem> ready;
    std::mutex mutex;
    std::size_t open = 1;  // the inner sequence itself, plus one per handshake under way
};

ChainIncoming::ChainIncoming(IncomingSequencePtr inner, InboundActors actors,
                             StreamHandshakeLimits limits)
    : inner_(std::move(inner)), shared_(std::make_shared<Shared>(std::move(actors), limits)) {
    if (limits.first_stream_deadline)
        first_by_ = std::chrono::steady_clock::now() + *limits.first_stream_deadline;
}

ChainIncoming::~ChainIncoming() {
    // Handshakes still under way find the queue closed and drop their streams.
    shared_->ready.close();
}

Task<std::optional<IncomingItem>> ChainIncoming::next() {
    if (inner_) {
        auto ex = co_await boost::asio::this_coro::executor;
        // The connection with all it holds (its refused streams' entries among them) counts for
        // the heap's give-back as its streams in handshake do.
        counted_.emplace(handshake_trim(), ex);
        taking_ = common::AbortOnDrop(
            common::spawn_abortable(ex, take_streams(std::move(inner_), shared_)));
    }
    if (!first_by_) co_return co_await shared_->ready.recv();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *first_by_);
    auto r = co_await (shared_->ready.recv() ||
                       timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (r.index() == 1) {
        VLOG_DEBUG(kTarget,
                   "chain inbound incoming error: no stream within the handshake deadline");
        shared_->ready.close();
        co_return std::nullopt;
    }
    first_by_.reset();
    co_return std::move(std::get<0>(r));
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
        auto ticket = shared->start_handshake(s->session.source);
        if (!ticket) {
            VLOG_DEBUG(kTarget,
                       "chain inbound incoming error: streams of {} in handshake at the bound "
                       "({} per address, {} on the node)",
                       s->session.source.ip.to_string(), shared->limits.bound->limits().per_address,
                       shared->limits.bound->limits().per_node);
            continue;  // dropped: the stream ends towards its client
        }
        (void)common::spawn_abortable(ex, finish(shared, std::move(*ticket), std::move(*s)));
    }
}

namespace {

// The remaining actors on one stream: the item that comes out, or nothing when an actor answered
// with a sequence of its own (which nothing can serve).
Task<Result<std::optional<IncomingItem>>> run_actors(const InboundActors& actors,
                                                     InboundStreamItem item) {
    ProxyStreamPtr stream = std::move(item.stream);
    Session session = std::move(item.session);
    for (const auto& actor : actors) {
        auto handler = actor->stream();
        if (!handler) co_return fail(std::move(handler.error()));
        auto result = co_await (*handler)->handle(clone_session(session), std::move(stream));
        if (!result) co_return fail(std::move(result.error()));
        if (auto* st = std::get_if<InboundStreamItem>(&*result)) {
            stream = std::move(st->stream);
            session = std::move(st->session);
        } else if (auto* d = std::get_if<InboundDatagramItem>(&*result)) {
            co_return std::optional<IncomingItem>{IncomingItem{std::move(*d)}};
        } else {
            co_return std::optional<IncomingItem>{};
        }
    }
    co_return std::optional<IncomingItem>{
        IncomingItem{InboundStreamItem{std::move(stream), std::move(session)}}};
}

}  // namespace

Task<void> ChainIncoming::finish(std::shared_ptr<Shared> shared, HandshakeBound::Ticket ticket,
                                 InboundStreamItem item) {
    struct Done {
        Shared& s;
        ~Done() { s.done_one(); }
    } done{*shared};
    CountedHandshake counted(handshake_trim(), co_await boost::asio::this_coro::executor);
    auto handshake = run_actors(shared->actors, std::move(item));
    // Not a conditional expression: GCC 12 mishandles a co_await result inside one.
    Result<std::optional<IncomingItem>> outcome = fail_other("no handshake");
    if (shared->limits.deadline)
        outcome = co_await common::with_timeout(std::move(handshake), *shared->limits.deadline,
                                                "timed out");
    else
        outcome = co_await std::move(handshake);
    {
        auto over = std::move(ticket);  // the handshake is over, however it went
    }
    if (!outcome) {
        VLOG_DEBUG(kTarget, "chain inbound incoming error: {}", outcome.error().message);
        co_return;
    }
    if (!*outcome) {
        // A sequence inside a sequence: nothing can serve it, and the whole sequence ends.
        VLOG_WARN(kTarget, "unexpected chain inbound incoming transport");
        shared->ready.close();
        co_return;
    }
    // Named, not a temporary inside the co_await: the compiler mishandles those.
    IncomingItem out = std::move(**outcome);
    (void)co_await shared->ready.send(std::move(out));
}

}  // namespace vintrel::proxy::chain
