#include "proxy/socks/inbound/associations.h"

namespace vintrel::proxy::socks::inbound {

boost::asio::ip::address canonical_client_ip(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

AssociationTable::Entry& AssociationTable::Entry::operator=(Entry&& o) noexcept {
    if (this != &o) {
        release();
        table_ = std::move(o.table_);
        client_ = o.client_;
    }
    return *this;
}

void AssociationTable::Entry::release() {
    if (!table_) return;
    auto table = std::move(table_);
    std::lock_guard lk(table->mutex_);
    auto it = table->open_.find(client_);
    if (it != table->open_.end() && --it->second == 0) table->open_.erase(it);
}

AssociationTable::Entry AssociationTable::open(const boost::asio::ip::address& client) {
    auto ip = canonical_client_ip(client);
    {
        std::lock_guard lk(mutex_);
        ++open_[ip];
    }
    return Entry(shared_from_this(), ip);
}

bool AssociationTable::contains(const boost::asio::ip::address& client) const {
    std::lock_guard lk(mutex_);
    return open_.contains(canonical_client_ip(client));
}

std::size_t AssociationTable::size() const {
    std::lock_guard lk(mutex_);
    return open_.size();
}

}  // namespace vintrel::proxy::socks::inbound
