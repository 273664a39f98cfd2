/*
 * Ties the end of every registered session to its execution context: register_session finds the
 * registry Asio keeps for that context, created on first use, and stores a weak reference that
 * shutdown later locks and closes.
 */
#include "proxy/amux/session_registry.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <vector>

namespace vintrel::proxy::amux {

namespace asio = boost::asio;

namespace {

// The sessions alive on one execution context, closed when the context shuts down (before the
// scheduler destroys what is still queued, which then includes every wait they release).
class SessionRegistry final : public asio::execution_context::service {
public:
    using key_type = SessionRegistry;
    static asio::execution_context::id id;

    explicit SessionRegistry(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<SessionState>& state) {
        std::lock_guard lk(mutex_);
        // Expired entries go only once the list reaches the threshold, which keeps the average
        // cost of an add constant: 64 entries with 40 alive set the next threshold to 80, with 10
        // alive to 64.
        if (sessions_.size() >= prune_at_) {
            std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, sessions_.size() * 2);
        }
        sessions_.push_back(state);
    }

private:
    void shutdown() override {
        // Swapped out first, so that close_all runs without mutex_ held and cannot deadlock by
        // leading back into add.
        std::vector<std::weak_ptr<SessionState>> sessions;
        {
            std::lock_guard lk(mutex_);
            sessions.swap(sessions_);
        }
        for (auto& w : sessions)
            if (auto state = w.lock()) state->close_all();
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<SessionState>> sessions_;
    std::size_t prune_at_ = 64;
};

asio::execution_context::id SessionRegistry::id;

}  // namespace

void register_session(const asio::any_io_executor& executor,
                      const std::shared_ptr<SessionState>& state) {
    // A strand's executor yields its underlying context, so sessions on different strands share
    // one registry.
    asio::use_service<SessionRegistry>(asio::query(executor, asio::execution::context)).add(state);
}

}  // namespace vintrel::proxy::amux
