/*
 * Keeps the open UDP associations of each client address and picks the one whose lifetime a
 * datagram's session follows. open() appends an association and hands back an Entry; destroying
 * that Entry, or assigning over it, removes the association by address and id and ends its
 * lifetime. serve() searches the same map and also changes it, tying source ports to associations
 * as datagrams come. One mutex guards the map and the id counter, and keys are in canonical form,
 * so both spellings of an IPv4 client meet in one list.
 */
#include "proxy/socks/inbound/associations.h"

#include <algorithm>

namespace vintrel::proxy::socks::inbound {

boost::asio::ip::address canonical_client_ip(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

AssociationTable::Entry& AssociationTable::Entry::operator=(Entry&& o) noexcept {
    if (this != &o) {
        // Has to come before the copies, because it finds the old association by the current
        // client_ and id_.
        release();
        table_ = std::move(o.table_);
        client_ = o.client_;
        id_ = o.id_;
    }
    return *this;
}

void AssociationTable::Entry::release() {
    if (!table_) return;
    // Emptying table_ makes a second release a no-op, and the local pointer keeps the mutex alive
    // until the lock is dropped.
    auto table = std::move(table_);
    std::shared_ptr<DatagramLifetime> lifetime;
    {
        std::lock_guard lk(table->mutex_);
        auto it = table->open_.find(client_);
        if (it == table->open_.end()) return;
        auto& list = it->second;
        auto a = std::ranges::find(list, id_, &Association::id);
        if (a != list.end()) {
            lifetime = std::move(a->lifetime);
            list.erase(a);
        }
        // An empty list must not stay behind: contains() tests only the key, and serve() ends with
        // list.back().
        if (list.empty()) table->open_.erase(it);
    }
    // Outside the lock: ending the sessions may look the table up again.
    if (lifetime) lifetime->end();
}

AssociationTable::Entry AssociationTable::open(const boost::asio::ip::address& client,
                                               std::uint16_t port) {
    auto ip = canonical_client_ip(client);
    std::uint64_t id = 0;
    {
        std::lock_guard lk(mutex_);
        id = next_id_++;
        open_[ip].push_back(Association{id, port, std::make_shared<DatagramLifetime>(), {}});
    }
    return Entry(shared_from_this(), ip, id);
}

bool AssociationTable::contains(const boost::asio::ip::address& client) const {
    std::lock_guard lk(mutex_);
    return open_.contains(canonical_client_ip(client));
}

std::shared_ptr<DatagramLifetime> AssociationTable::serve(const SocketAddr& source) const {
    const auto port = source.port;
    std::lock_guard lk(mutex_);
    auto it = open_.find(canonical_client_ip(source.ip));
    if (it == open_.end()) return nullptr;
    auto& list = it->second;
    for (auto& a : list)
        if (std::ranges::find(a.ports, port) != a.ports.end()) return a.lifetime;
    auto tie = [&](Association& a) {
        // With 64 ports tied, a 65th is still served but goes through the choice again on its next
        // datagram.
        if (a.ports.size() < kMaxPortsPerAssociation) a.ports.push_back(port);
        return a.lifetime;
    };
    for (auto& a : list)
        if (a.port == port) return tie(a);
    // Associations opened one after the other are most likely sent on in the same order.
    for (auto& a : list)
        if (a.port == 0 && a.ports.empty()) return tie(a);
    // With two associations A and B that named no port, the first new source port is tied to A,
    // the second to B and a third to B again.
    for (auto a = list.rbegin(); a != list.rend(); ++a)
        if (a->port == 0) return tie(*a);
    return list.back().lifetime;
}

std::size_t AssociationTable::size() const {
    std::lock_guard lk(mutex_);
    return open_.size();
}

}  // namespace vintrel::proxy::socks::inbound
