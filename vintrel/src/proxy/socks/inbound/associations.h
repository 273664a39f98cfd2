// The client addresses that hold an open UDP association with one SOCKS5 inbound. The inbound's
// relay serves only them, so its UDP socket is no open relay for whoever can reach the port.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace vintrel::proxy::socks::inbound {

class AssociationTable : public std::enable_shared_from_this<AssociationTable> {
public:
    // Held for as long as one association's control connection is open; move-only.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry&& o) noexcept : table_(std::move(o.table_)), client_(o.client_) {}
        Entry& operator=(Entry&& o) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { release(); }

    private:
        friend class AssociationTable;
        Entry(std::shared_ptr<AssociationTable> t, boost::asio::ip::address c)
            : table_(std::move(t)), client_(std::move(c)) {}
        void release();

        std::shared_ptr<AssociationTable> table_;
        boost::asio::ip::address client_;
    };

    static std::shared_ptr<AssociationTable> create() {
        return std::shared_ptr<AssociationTable>(new AssociationTable);
    }

    Entry open(const boost::asio::ip::address& client);
    bool contains(const boost::asio::ip::address& client) const;
    std::size_t size() const;

private:
    AssociationTable() = default;

    mutable std::mutex mutex_;
    std::map<boost::asio::ip::address, std::size_t> open_;  // client -> open associations
};

// IPv4-mapped IPv6 addresses in their IPv4 form, so a dual-stack listener matches either.
boost::asio::ip::address canonical_client_ip(const boost::asio::ip::address& a);

}  // namespace vintrel::proxy::socks::inbound
