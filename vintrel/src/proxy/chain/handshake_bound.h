// What the streams of multiplexed and QUIC connections may hold on a node before their client has
// authenticated: the multiplexer comes before trojan, so a client with no password can open
// streams from any number of connections and leave each in its handshake.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/heap_trim.h"

namespace vintrel::proxy::chain {

// Streams in their handshake, counted by client address (the address alone: one host opens as
// many connections as it likes), by the client's network (one host may own a whole network: an
// IPv4 /24, an IPv6 /64) and over the whole node. A stream past any bound is refused.
class HandshakeBound {
public:
    struct Limits {
        std::size_t per_address = 128;
        std::size_t per_network = 512;
        std::size_t per_node = 2048;
    };

    // Held while one stream is in its handshake.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class HandshakeBound;
        Ticket(std::shared_ptr<HandshakeBound> bound, boost::asio::ip::address address)
            : bound_(std::move(bound)), address_(std::move(address)) {}
        std::shared_ptr<HandshakeBound> bound_;
        boost::asio::ip::address address_;
    };

    // The network an address counts in: its /24 for IPv4 (an IPv4-mapped IPv6 address counts as
    // IPv4), its /64 for IPv6, as the address with the host bits cleared.
    static boost::asio::ip::address network_of(const boost::asio::ip::address& address);

    explicit HandshakeBound(Limits limits) : limits_(limits) {}
    // The node's: shared by every chain inbound of the engine.
    static const std::shared_ptr<HandshakeBound>& node();

    // None: the address or the node has as many streams in their handshake as it may.
    static std::optional<Ticket> enter(const std::shared_ptr<HandshakeBound>& bound,
                                       const boost::asio::ip::address& address);
    std::size_t in_handshake() const;
    std::size_t in_handshake(const boost::asio::ip::address& address) const;
    std::size_t in_handshake_of_network(const boost::asio::ip::address& address) const;
    const Limits& limits() const { return limits_; }

private:
    void leave(const boost::asio::ip::address& address);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    // Entries exist only while a stream of that address is in its handshake.
    std::map<boost::asio::ip::address, std::size_t> by_address_;
    std::map<boost::asio::ip::address, std::size_t> by_network_;  // likewise, by network_of
};

// Gives the heap back once a burst of hostile handshakes and connections is over: what they freed
// lies spread through the heap, and would stay with the process otherwise.
common::BurstTrim& handshake_trim();

// Counts one connection, or one stream in its handshake, for handshake_trim while it lives.
using CountedHandshake = common::CountedTunnel;

}  // namespace vintrel::proxy::chain
