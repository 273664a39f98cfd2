// SOCKS5 from both sides: the inbound's handshake with a client, the client's handshake with a
// server (its replies are the input), and the UDP request header of either direction.
//   input: mode (1 byte: 0 inbound, 1 client CONNECT, 2 client CONNECT with a password,
//          3 client UDP ASSOCIATE, 4 a client's datagram, 5 a relay's datagram),
//          piece size of the peer's reads (1 byte), the peer's bytes
#include "proxy/socks/client.h"
#include "proxy/socks/inbound/stream.h"
#include "proxy/socks/udp_frame.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const auto mode = in.byte() % 6;
    const std::size_t piece = in.byte();
    const auto peer = in.rest();

    boost::asio::io_context io;
    const auto target = *socks_addr_from_host_port("example.test", 443);
    switch (mode) {
        case 0:
            (void)fuzz::accept(io,
                               proxy::socks::inbound::SocksInboundStreamHandler(
                                   proxy::socks::inbound::AssociationTable::create()),
                               peer, piece);
            break;
        case 1:
        case 2: {
            auto server = fuzz::scripted(peer, piece);
            std::optional<proxy::socks::Credentials> auth;
            if (mode == 2) auth = proxy::socks::Credentials{"user", "secret"};
            (void)fuzz::finish(io, proxy::socks::client_connect(*server, target, auth));
            break;
        }
        case 3: {
            auto server = fuzz::scripted(peer, piece);
            (void)fuzz::finish(io, proxy::socks::client_udp_associate(*server));
            break;
        }
        case 4: (void)proxy::socks::parse_client_udp_frame(peer); break;
        case 5: (void)proxy::socks::parse_relay_udp_frame(peer); break;
    }
    return 0;
}
