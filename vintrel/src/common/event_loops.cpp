/*
 * Keeps the list of an engine's event loops as a service inside the first loop's execution
 * context, so that code holding just an executor of that context can find the others.
 * set_event_loops stores the list and event_loops copies it out, both under the service's mutex.
 */
#include "common/event_loops.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <mutex>

namespace vintrel::common {

namespace asio = boost::asio;

namespace {

class EventLoops final : public asio::execution_context::service {
public:
    using key_type = EventLoops;
    static asio::execution_context::id id;

    explicit EventLoops(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void set(std::vector<asio::any_io_executor> loops) {
        std::lock_guard lk(mutex_);
        loops_ = std::move(loops);
    }
    std::vector<asio::any_io_executor> get() {
        std::lock_guard lk(mutex_);
        return loops_;
    }

private:
    // The executors keep no work, and they go with the shutdown, before the contexts do.
    void shutdown() override {
        std::lock_guard lk(mutex_);
        loops_.clear();
    }

    std::mutex mutex_;
    std::vector<asio::any_io_executor> loops_;
};

asio::execution_context::id EventLoops::id;

}  // namespace

void set_event_loops(asio::execution_context& first, std::vector<asio::any_io_executor> loops) {
    asio::use_service<EventLoops>(first).set(std::move(loops));
}

std::vector<asio::any_io_executor> event_loops(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    // Asked first because use_service would create the service in a context that has none, leaving
    // an empty one behind after a mere lookup.
    if (asio::has_service<EventLoops>(context)) {
        auto loops = asio::use_service<EventLoops>(context).get();
        // An empty list, as after shutdown, falls through to `ex` itself, so callers get at least
        // one loop.
        if (!loops.empty()) return loops;
    }
    return {ex};
}

}  // namespace vintrel::common
