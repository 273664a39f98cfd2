#include "proxy/chain/handshake_bound.h"

#include <chrono>

#include "common/log.h"

namespace vintrel::proxy::chain {

HandshakeBound::Ticket::Ticket(Ticket&& other) noexcept
    : bound_(std::move(other.bound_)), address_(other.address_) {}

HandshakeBound::Ticket::~Ticket() {
    if (bound_) bound_->leave(address_);
}

const std::shared_ptr<HandshakeBound>& HandshakeBound::node() {
    static const auto bound = std::make_shared<HandshakeBound>(Limits{});
    return bound;
}

std::optional<HandshakeBound::Ticket> HandshakeBound::enter(
    const std::shared_ptr<HandshakeBound>& bound, const boost::asio::ip::address& address) {
    std::lock_guard lk(bound->mutex_);
    if (bound->total_ >= bound->limits_.per_node) return std::nullopt;
    auto it = bound->by_address_.find(address);
    if ((it == bound->by_address_.end() ? 0 : it->second) >= bound->limits_.per_address)
        return std::nullopt;
    if (it == bound->by_address_.end()) it = bound->by_address_.emplace(address, 0).first;
    ++it->second;
    ++bound->total_;
    return Ticket(bound, address);
}

void HandshakeBound::leave(const boost::asio::ip::address& address) {
    std::lock_guard lk(mutex_);
    --total_;
    if (auto it = by_address_.find(address); it != by_address_.end() && --it->second == 0)
        by_address_.erase(it);
}

std::size_t HandshakeBound::in_handshake() const {
    std::lock_guard lk(mutex_);
    return total_;
}

std::size_t HandshakeBound::in_handshake(const boost::asio::ip::address& address) const {
    std::lock_guard lk(mutex_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second;
}

common::BurstTrim& handshake_trim() {
    // As the relay's trim, but for fewer: a few hundred connections full of refused streams leave
    // as much behind as thousands of tunnels.
    static common::BurstTrim trim(common::BurstTrim::Options{
        std::chrono::seconds(1), 64, [] {
            common::give_back_free_heap();
            VLOG_DEBUG("vintrel::proxy::chain::inbound",
                       "gave free heap memory back after a burst of handshakes");
        }});
    return trim;
}

}  // namespace vintrel::proxy::chain
