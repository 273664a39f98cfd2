/*
 * Counts handshakes under one mutex in three tallies: per address, per network and in total. A
 * successful enter() raises all three and hands out a Ticket, whose destructor calls leave() to
 * lower the same three, so a count lasts exactly as long as its ticket. The heap trim at the end
 * is separate and shares no state with the counts.
 */
#include "proxy/chain/handshake_bound.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"

namespace vintrel::proxy::chain {

// Moving empties the source's bound_, so only the last holder of a ticket calls leave() and a
// stream is counted down once.
HandshakeBound::Ticket::Ticket(Ticket&& other) noexcept
    : bound_(std::move(other.bound_)), address_(other.address_) {}

HandshakeBound::Ticket::~Ticket() {
    if (bound_) bound_->leave(address_);
}

const std::shared_ptr<HandshakeBound>& HandshakeBound::node() {
    static const auto bound = std::make_shared<HandshakeBound>(Limits{});
    return bound;
}

boost::asio::ip::address HandshakeBound::network_of(const boost::asio::ip::address& address) {
    using namespace boost::asio::ip;
    if (address.is_v4()) {
        // The mask keeps the upper 24 bits: hosts ending in 7 and 200 of the same /24 both become
        // the address ending in 0, and so share one count.
        return address_v4(address.to_v4().to_uint() & 0xFFFFFF00u);
    }
    const auto v6 = address.to_v6();
    // Mapped addresses begin with eight zero bytes, so without this step the /64 rule below would
    // put every IPv4 client in a single network.
    if (v6.is_v4_mapped()) return network_of(make_address_v4(v4_mapped, v6));
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return address_v6(bytes);
}

namespace {

std::size_t count_of(const std::map<boost::asio::ip::address, std::size_t>& m,
                     const boost::asio::ip::address& key) {
    // Looks up with find, since operator[] would leave a zero entry behind for each address merely
    // asked about.
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

void count_down(std::map<boost::asio::ip::address, std::size_t>& m,
                const boost::asio::ip::address& key) {
    if (auto it = m.find(key); it != m.end() && --it->second == 0) m.erase(it);
}

}  // namespace

std::optional<HandshakeBound::Ticket> HandshakeBound::enter(
    const std::shared_ptr<HandshakeBound>& bound, const boost::asio::ip::address& address) {
    const auto network = network_of(address);
    std::lock_guard lk(bound->mutex_);
    // Checks and increments happen under one lock, so two callers cannot both take the last place,
    // and a refusal changes no count. With per_address at 128, the 128th stream enters and the
    // 129th is refused.
    if (bound->total_ >= bound->limits_.per_node ||
        count_of(bound->by_address_, address) >= bound->limits_.per_address ||
        count_of(bound->by_network_, network) >= bound->limits_.per_network)
        return std::nullopt;
    ++bound->by_address_[address];
    ++bound->by_network_[network];
    ++bound->total_;
    return Ticket(bound, address);
}

void HandshakeBound::leave(const boost::asio::ip::address& address) {
    // Must derive the same key as enter() did, or the network's count would never come down.
    const auto network = network_of(address);
    std::lock_guard lk(mutex_);
    --total_;
    count_down(by_address_, address);
    count_down(by_network_, network);
}

std::size_t HandshakeBound::in_handshake() const {
    std::lock_guard lk(mutex_);
    return total_;
}

std::size_t HandshakeBound::in_handshake(const boost::asio::ip::address& address) const {
    std::lock_guard lk(mutex_);
    return count_of(by_address_, address);
}

std::size_t HandshakeBound::in_handshake_of_network(const boost::asio::ip::address& address) const {
    const auto network = network_of(address);
    std::lock_guard lk(mutex_);
    return count_of(by_network_, network);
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
