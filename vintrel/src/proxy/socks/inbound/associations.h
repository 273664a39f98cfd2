// The client addresses that hold an open UDP association with one SOCKS5 inbound. The inbound's
// relay serves only them, so its UDP socket is no open relay for whoever can reach the port. Each
// association has a lifetime, ended with its control connection, which the NAT sessions of the
// client ports it serves end with.
#pragma once

#include "proxy/mod.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vintrel::proxy::socks::inbound {

class AssociationTable : public std::enable_shared_from_this<AssociationTable> {
public:
    // A client port is tied to one association at most; datagrams from further ports of the
    // client are still served, under its newest association, without being tied.
    static constexpr std::size_t kMaxPortsPerAssociation = 64;

    // Held for as long as one association's control connection is open; move-only. Its release
    // ends the association's lifetime.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry&& o) noexcept : table_(std::move(o.table_)), client_(o.client_), id_(o.id_) {}
        Entry& operator=(Entry&& o) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { release(); }

    private:
        friend class AssociationTable;
        Entry(std::shared_ptr<AssociationTable> t, boost::asio::ip::address c, std::uint64_t id)
            : table_(std::move(t)), client_(std::move(c)), id_(id) {}
        void release();

        std::shared_ptr<AssociationTable> table_;
        boost::asio::ip::address client_;
        std::uint64_t id_ = 0;
    };

    static std::shared_ptr<AssociationTable> create() {
        return std::shared_ptr<AssociationTable>(new AssociationTable);
    }

    // `port`: the client port the request named as the one it will send from; 0 for any.
    Entry open(const boost::asio::ip::address& client, std::uint16_t port = 0);
    bool contains(const boost::asio::ip::address& client) const;
    // The lifetime of the association that serves datagrams from `source`; null when its address
    // holds none. A port already tied keeps its association; else the one whose request named the
    // port, else the oldest that has no port yet, else the newest that names none.
    std::shared_ptr<DatagramLifetime> serve(const SocketAddr& source) const;
    std::size_t size() const;

private:
    AssociationTable() = default;

    struct Association {
        std::uint64_t id;
        std::uint16_t port;
        std::shared_ptr<DatagramLifetime> lifetime;
        std::vector<std::uint16_t> ports;  // the client ports tied to it
    };

    mutable std::mutex mutex_;
    // client -> its open associations, oldest first; the tied ports change as datagrams come.
    mutable std::map<boost::asio::ip::address, std::vector<Association>> open_;
    std::uint64_t next_id_ = 1;
};

// IPv4-mapped IPv6 addresses in their IPv4 form, so a dual-stack listener matches either.
boost::asio::ip::address canonical_client_ip(const boost::asio::ip::address& a);

}  // namespace vintrel::proxy::socks::inbound
