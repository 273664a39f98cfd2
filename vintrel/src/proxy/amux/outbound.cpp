/*
 * Gives each session a stream to one fixed server, reusing connections where it can. handle()
 * starts the parked clean-up task, then asks the pooled connectors for a stream; failing that, it
 * dials, layers the actors, opens the first stream and only then adds the connector to the pool.
 * The pool owns the connectors, and sessions and the clean-up task share it under its mutex, which
 * is released before any wait. prepare_cleanup() has to come before the first session for the
 * clean-up to start with it.
 */
#include "proxy/amux/outbound.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/random.h"
#include "proxy/outbound_setup.h"

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

namespace {

// The coroutine holds its own reference to the pool, so the pool lives as long as this loop, which
// has no exit of its own and runs until it is aborted or a wait throws.
Task<void> amux_pool_cleanup(std::shared_ptr<ConnectorPool> pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        amux_pool_cleanup_pass(*pool);
        timer.expires_after(kCleanupInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

void amux_pool_cleanup_pass(ConnectorPool& pool) {
    std::vector<std::unique_ptr<MuxConnector>> spent;
    {
        std::lock_guard lk(pool.mutex);
        auto& c = pool.connectors;
        // is_spent() locks the connector's mutex while the pool's is held, the same order as in
        // pooled_stream(); code that took them the other way round could deadlock.
        auto keep =
            std::stable_partition(c.begin(), c.end(), [](const auto& m) { return !m->is_spent(); });
        std::move(keep, c.end(), std::back_inserter(spent));
        c.erase(keep, c.end());
    }
    // Dropped outside the lock: each drop aborts that connection's tasks.
}

AMuxOutboundStreamHandler::AMuxOutboundStreamHandler(std::string address, std::uint16_t port,
                                                     std::vector<AnyOutboundHandler> actors,
                                                     ConnectorLimits limits,
                                                     common::SharedNameResolver dns,
                                                     asio::any_io_executor executor)
    : address_(std::move(address)),
      port_(port),
      actors_(std::move(actors)),
      limits_(limits),
      dns_(std::move(dns)),
      executor_(std::move(executor)) {}

common::AbortHandle AMuxOutboundStreamHandler::prepare_cleanup() {
    auto [handle, registration] = common::make_abort_pair(executor_);
    std::lock_guard lk(pending_->mutex);
    pending_->registration.emplace(std::move(registration));
    // Calling the coroutine only creates it: its body does not run until start_cleanup() spawns
    // it.
    pending_->task.emplace(amux_pool_cleanup(pool_));
    return handle;
}

void AMuxOutboundStreamHandler::start_cleanup() const {
    std::optional<common::AbortRegistration> registration;
    std::optional<Task<void>> task;
    {
        std::lock_guard lk(pending_->mutex);
        // Swapping with empty optionals takes the task out under the lock, so of several
        // concurrent first sessions just one spawns it and later calls find nothing.
        registration.swap(pending_->registration);
        task.swap(pending_->task);
    }
    if (registration && task) common::spawn_registered(std::move(*registration), std::move(*task));
}

Task<Result<ProxyStreamPtr>> AMuxOutboundStreamHandler::new_connection(
    const Session& session) const {
    auto stream = co_await connect_tcp_to_host(dns_, address_, port_);
    if (!stream) co_return fail(std::move(stream.error()));
    auto dest = socks_addr_from_host_port(address_, port_);
    if (!dest) co_return fail(std::move(dest.error()));
    Session layered = clone_session(session);
    // The actors see the server's own address as the destination, not the session's target; the
    // caller's session stays unchanged because this is a copy.
    layered.destination = std::move(*dest);
    ProxyStreamPtr current = std::move(*stream);
    for (const auto& actor : actors_) {
        auto side = actor->stream();
        if (!side) co_return fail(std::move(side.error()));
        auto next = co_await (*side)->handle(layered, nullptr, std::move(current));
        if (!next) co_return fail(std::move(next.error()));
        current = std::move(*next);
    }
    co_return current;
}

std::unique_ptr<MuxStream> AMuxOutboundStreamHandler::pooled_stream() const {
    std::lock_guard lk(pool_->mutex);
    auto& c = pool_->connectors;
    // Every usable connection gets the same chance to carry the next stream.
    std::shuffle(c.begin(), c.end(), common::thread_generator());
    for (auto& connector : c) {
        // Passing true arms the answer deadline, if one is configured: a reused connection may
        // have gone silent unnoticed. Null means this connector is at a limit, busy or finished,
        // and the next one is tried.
        if (auto s = connector->new_stream(true)) return s;
    }
    return nullptr;
}

Task<Result<ProxyStreamPtr>> AMuxOutboundStreamHandler::handle(const Session& session, ProxyStream*,
                                                               ProxyStreamPtr) const {
    start_cleanup();
    const bool dedicated = session.force_new_connection;
    if (!dedicated) {
        if (auto s = pooled_stream()) co_return ProxyStreamPtr(std::move(s));
    }
    auto below = co_await new_connection(session);
    if (!below) co_return fail(std::move(below.error()));
    // A dedicated session's connection carries its one stream and is spent once that closes.
    const ConnectorLimits limits = dedicated ? ConnectorLimits{1, 1, 0, 0} : limits_;
    auto ex = executor_ ? executor_ : co_await asio::this_coro::executor;
    auto connector = std::make_unique<MuxConnector>(ex, std::move(*below), limits);
    // Opened while no other session can see the connector; once pooled, another session could take
    // the single stream of a dedicated connection first.
    auto stream = connector->new_stream();
    if (!stream) co_return fail_other("new stream failed");
    std::size_t total = 0;
    {
        std::lock_guard lk(pool_->mutex);
        // Dedicated connectors go in as well, since the pool must own them: destroying a connector
        // aborts the tasks that carry its stream.
        pool_->connectors.push_back(std::move(connector));
        total = pool_->connectors.size();
    }
    VLOG_DEBUG(kOutboundTarget, "created new amux conn, total: {}", total);
    co_return ProxyStreamPtr(std::move(stream));
}

Result<std::pair<std::unique_ptr<AMuxOutboundStreamHandler>, std::vector<common::AbortHandle>>>
new_amux_outbound(std::string address, std::uint16_t port, std::vector<AnyOutboundHandler> actors,
                  ConnectorLimits limits, common::SharedNameResolver dns,
                  const asio::any_io_executor& executor) {
    if (!executor) return fail_other("no executor for the amux pool clean-up");
    auto handler = std::make_unique<AMuxOutboundStreamHandler>(
        std::move(address), port, std::move(actors), limits, std::move(dns), executor);
    std::vector<common::AbortHandle> handles;
    handles.push_back(handler->prepare_cleanup());
    return std::pair{std::move(handler), std::move(handles)};
}

}  // namespace vintrel::proxy::amux
