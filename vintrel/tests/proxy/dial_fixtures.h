// Loopback listeners and dial policies shared by the dialling tests.
#pragma once

#include "app/dns_client.h"
#include "proxy/dial.h"
#include "session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace vintrel::test {

// A DNS client that asks 127.0.0.1 only, so that a name the tests give never leaves the host.
inline app::SharedDnsClient loopback_dns() {
    config::InternalDns d;
    d.servers = {"127.0.0.1"};
    return *app::new_dns_client(d);
}

// A listening socket nobody accepts on; `pending` accepts and counts what has queued up.
struct Listener {
    explicit Listener(boost::asio::io_context& io, const char* ip = "127.0.0.1", int backlog = 16)
        : acceptor(io) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(ip), 0);
        acceptor.open(ep.protocol());
        acceptor.bind(ep);
        acceptor.listen(backlog);
    }
    SocketAddr addr() const { return SocketAddr(acceptor.local_endpoint()); }
    std::size_t pending() {
        std::size_t n = 0;
        acceptor.non_blocking(true);
        boost::system::error_code ec;
        for (;;) {
            boost::asio::ip::tcp::socket s(acceptor.get_executor());
            acceptor.accept(s, ec);
            if (ec) break;
            ++n;
        }
        return n;
    }
    boost::asio::ip::tcp::acceptor acceptor;
};

inline proxy::DialPolicy policy(std::size_t concurrency, std::chrono::milliseconds timeout) {
    proxy::DialPolicy p;
    p.concurrency = concurrency;
    p.timeout = timeout;
    return p;
}

}  // namespace vintrel::test
