// The parking machinery under the async primitives: a suspended operation is one node in a
// primitive's wait list; it is completed by unlinking it under the primitive's lock and posting its
// handler to the handler's own executor once the lock is released.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace vintrel::common::detail {

using boost::system::error_code;

struct Waiter {
    // The handler is set at construction and only ever moved out by construction: Asio 1.81's
    // any_completion_handler move assignment recurses without end.
    template <class Handler>
    explicit Waiter(Handler&& h) : handler(std::forward<Handler>(h)) {}
    // any_completion_handler looks copyable to the compiler but is not; keep nodes move-only.
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    boost::asio::any_completion_handler<void(error_code)> handler;
    // The handler's executor, holding outstanding work so a run loop stays alive while we wait.
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
    error_code result;
    // What the parked operation carries (a sender's value, a reader/writer mark); owner-defined.
    void* payload = nullptr;
    int kind = 0;
    // True while the node sits in its owner's list; read and written under the owner's lock only.
    bool linked = false;
};

// Node addresses stay put when nodes are spliced between lists, which is what lets a cancellation
// handler keep a plain iterator to its node.
using WaitList = std::list<Waiter>;

// Completions gathered while the owner's lock is held and posted when this object is destroyed.
// Declare it before the lock guard so the lock is released first: no waiter ever runs inline
// under the lock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { post_all(); }

    void take(WaitList& from, WaitList::iterator it, error_code ec) {
        it->linked = false;
        it->result = ec;
        done_.splice(done_.end(), from, it);
    }

    // Completes the first waiter of a list; false when there is none.
    bool take_front(WaitList& from, error_code ec = {}) {
        if (from.empty()) return false;
        take(from, from.begin(), ec);
        return true;
    }

    void take_all(WaitList& from, error_code ec) {
        while (take_front(from, ec)) {
        }
    }

private:
    void post_all() {
        while (!done_.empty()) {
            WaitList one;
            one.splice(one.begin(), done_, done_.begin());
            auto ex = one.front().executor;
            boost::asio::post(ex, [one = std::move(one)]() mutable {
                Waiter& w = one.front();
                // Our cancellation handler points at this node; it must not outlive it.
                if (w.slot.is_connected()) w.slot.clear();
                auto handler = std::move(w.handler);
                std::move(handler)(w.result);
            });
        }
    }

    WaitList done_;
};

struct CancelWaiter {
    std::mutex* mutex;
    WaitList* list;
    WaitList::iterator node;

    void operator()(boost::asio::cancellation_type_t type) const {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial |
                     cancellation_type::total)) == cancellation_type::none)
            return;
        Wakeups wake;
        std::lock_guard lk(*mutex);
        // Already completed (granted or woken): that completion stands and is on its way.
        if (!node->linked) return;
        wake.take(*list, node, boost::asio::error::operation_aborted);
    }
};

// Parks the calling coroutine in `list`. `ready(wake)`, run under `mutex` once the node is in the
// list, returns an error code to complete at once (success included) or nullopt to wait; it may
// queue other wake-ups on `wake`. `prepare` fills the node's payload fields before that. Completes with the code given to Wakeups::take,
// or operation_aborted when cancelled while still waiting.
template <class Prepare, class Ready>
auto park(std::mutex& mutex, WaitList& list, Prepare prepare, Ready ready) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(token), void(error_code)>(
        [&mutex, &list, prepare = std::move(prepare),
         ready = std::move(ready)](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            boost::asio::any_io_executor ex =
                boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
            Wakeups wake;
            std::lock_guard lk(mutex);
            auto it = list.emplace(list.end(), std::move(handler));
            it->executor = std::move(ex);
            it->linked = true;
            prepare(*it);
            if (std::optional<error_code> now = ready(wake)) {
                wake.take(list, it, *now);
                return;
            }
            if (slot.is_connected()) {
                it->slot = slot;
                slot.template emplace<CancelWaiter>(&mutex, &list, it);
            }
        },
        token);
}

}  // namespace vintrel::common::detail
