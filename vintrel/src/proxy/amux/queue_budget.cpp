/*
 * Byte accounting for queued chunks: a lock-free counter admits or refuses each cost, and
 * releasing a chunk wakes the waiting receive loop.
 */
#include "proxy/amux/queue_budget.h"

namespace vintrel::proxy::amux {

bool QueueBudget::try_take(std::size_t cost) {
    std::size_t used = used_.load();
    for (;;) {
        // With limit 100, a cost of 500 passes at used 0, but 41 is refused at used 60.
        if (used != 0 && used + cost > limit_) return false;
        if (used_.compare_exchange_weak(used, used + cost)) return true;
    }
}

void QueueBudget::give_back(std::size_t cost) {
    used_.fetch_sub(cost);
    (void)room_.try_send(std::monostate{});
}

Task<bool> QueueBudget::wait_for_room() {
    co_return (co_await room_.recv()).has_value();
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
    if (this != &other) {
        release();
        data = std::move(other.data);
        budget_ = std::move(other.budget_);
        cost_ = std::exchange(other.cost_, 0);
    }
    return *this;
}

void Chunk::release() {
    if (budget_) budget_->give_back(cost_);
    budget_.reset();
    cost_ = 0;
}

}  // namespace vintrel::proxy::amux
