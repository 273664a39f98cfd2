#include "proxy/amux/session_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/abort_handle.h"
#include "common/random.h"
#include "option/option.h"
#include "proxy/amux/stream.h"

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

namespace {

// One task a session while its table has something to forget, never one per entry: a peer that
// opens and ends thousands of streams costs a list entry each, not a timer each. It holds no
// reference to the session: a session that ended took its table along.
Task<void> sweep_table(std::weak_ptr<SessionState> session) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto state = session.lock();
        if (!state) co_return;
        auto next = state->table.sweep(std::chrono::steady_clock::now());
        state.reset();
        if (!next) co_return;
        timer.expires_at(*next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

std::shared_ptr<ChunkQueue> new_chunk_queue() {
    return std::make_shared<ChunkQueue>(option::amux_stream_channel_size());
}

StreamTable::EndSeen stream_ended(const std::shared_ptr<SessionState>& state, std::uint16_t id,
                                  StreamTable::End what, std::uint64_t serial) {
    auto seen = state->table.ended(id, what, serial);
    if (seen.start_sweep) common::spawn_abortable(state->executor, sweep_table(state));
    return seen;
}

void SessionState::close_all() {
    table.clear();
    budget->close();
    if (auto f = frames.lock()) f->close();
    if (auto a = accepted.lock()) a->close();
}

std::uint16_t random_u16() {
    return static_cast<std::uint16_t>(
        common::uniform_between(common::thread_generator(), 0, 0xFFFF));
}

}  // namespace vintrel::proxy::amux
