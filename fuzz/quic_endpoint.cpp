// The QUIC server endpoint's handling of datagrams: version and connection-id decoding, Version
// Negotiation, the Retry and its tokens, the bounds on handshakes in progress, short-header
// packets for ids it does not know, coalesced (GRO) buffers, and what a new connection makes of a
// client's Initial. The harness seals the Initials itself, so the fuzzer writes their frames (the
// ClientHello in a CRYPTO frame among them) in the clear.
//   input: limits (1 byte: bit 0 asks every new client for a Retry, bit 1 allows one handshake in
//          progress at most), then records, each a kind (1 byte), a body length (2 bytes) and the
//          body:
//          0  one datagram as it stands;
//          1  an Initial sealed by the harness: the body's first byte picks one of four client
//             connections (its ids and packet numbers), the rest is its frames, padded to 1200;
//          2  one buffer of datagrams sent as one segmented send (the kernel coalesces them for
//             the endpoint): the body's first byte is the segment size (0 counts as 1);
//          3  as 1, for a client that answers the endpoint's last Retry: under the Retry's id and
//             with its token (nothing is sent when no Retry came);
//          4  sets a client's source id (the one its ClientHello names): the body's first byte
//             picks the client, the rest (at most 20 bytes) is the id.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <optional>

#include "proxy/quic/endpoint.h"
#include "proxy/tls/test_certs.h"
#include "support/harness.h"
#include "support/quic_peer.h"

using namespace vintrel;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using namespace fuzz::quic;

// A client's Initial keys for a first destination id (RFC 9001, 5.2).
PacketKeys initial_keys(ConstByteSpan dcid) {
    static const std::uint8_t salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    const Bytes initial = hmac_sha256(salt, dcid);
    return PacketKeys(expand_label(initial, "client in", 32));
}

// A version 1 Initial from `scid` to `dcid` carrying `frames`, padded to 1200 bytes.
Bytes seal_initial(ConstByteSpan dcid, ConstByteSpan scid, std::uint32_t pn, ConstByteSpan frames,
                   ConstByteSpan token) {
    Bytes plain(frames.begin(), frames.end());
    constexpr std::size_t kPnLen = 4, kTag = 16;
    const std::size_t token_len_size = token.size() < 64 ? 1 : 2;
    const std::size_t fixed =
        1 + 4 + 1 + dcid.size() + 1 + scid.size() + token_len_size + token.size() + 2;
    if (fixed + kPnLen + plain.size() + kTag < 1200)
        plain.resize(1200 - fixed - kPnLen - kTag, 0);  // PADDING frames
    plain.resize(std::min<std::size_t>(plain.size(), 16000));
    Bytes pkt{0xc0 | (kPnLen - 1), 0, 0, 0, 1};
    pkt.push_back(static_cast<std::uint8_t>(dcid.size()));
    pkt.insert(pkt.end(), dcid.begin(), dcid.end());
    pkt.push_back(static_cast<std::uint8_t>(scid.size()));
    pkt.insert(pkt.end(), scid.begin(), scid.end());
    append_varint(pkt, token.size());
    pkt.insert(pkt.end(), token.begin(), token.end());
    const std::size_t length = kPnLen + plain.size() + kTag;
    pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
    pkt.push_back(static_cast<std::uint8_t>(length));
    const std::size_t pn_at = pkt.size();
    for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
    const PacketKeys keys = initial_keys(dcid);
    seal(pkt, keys, pn, plain);
    protect_header(pkt, keys, pn_at, kPnLen);
    return pkt;
}

struct Client {
    Bytes dcid, scid;
    std::uint32_t pn = 0;
};

// The server's certificate and key, made once per process.
std::shared_ptr<const proxy::quic::TlsConfig> server_tls() {
    static const auto tls = [] {
        auto ca = test::make_ca();
        auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
        auto made = proxy::quic::TlsConfig::server(
            test::write_temp_file("fuzz-quic-node.pem", leaf.cert_pem()),
            test::write_temp_file("fuzz-quic-node.key", test::key_pem(leaf.key.get())),
            {"http/1.1"});
        if (!made) fuzz::crash("the server's TLS configuration");
        return *made;
    }();
    return tls;
}

// The last Retry among what the endpoint sent the harness: its source id and its token.
std::optional<std::pair<Bytes, Bytes>> last_retry(int fd) {
    std::optional<std::pair<Bytes, Bytes>> found;
    std::uint8_t buf[2048];
    for (int i = 0; i < 4096; ++i) {
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        const auto len = static_cast<std::size_t>(n);
        // Long header, type Retry: flags, version, dcid, scid, token, 16 bytes of tag.
        if (len < 7 || (buf[0] & 0xf0) != 0xf0) continue;
        std::size_t at = 5;
        at += 1 + buf[at];
        if (at >= len) continue;
        const std::size_t scid_len = buf[at];
        if (at + 1 + scid_len + 16 > len) continue;
        Bytes scid(buf + at + 1, buf + at + 1 + scid_len);
        at += 1 + scid_len;
        found.emplace(std::move(scid), Bytes(buf + at, buf + len - 16));
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const auto limits_bits = in.byte();
    proxy::quic::HandshakeLimits limits;
    if (limits_bits & 1) limits.retry_above = 0;
    if (limits_bits & 2) limits.max = 1;

    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    udp::socket server(io, udp::endpoint(loopback, 0));
    const auto at = server.local_endpoint();
    // The same socket, for the harness to see what the endpoint has not read yet.
    const int server_fd = ::dup(server.native_handle());
    udp::socket peer(io, udp::endpoint(loopback, 0));
    const int fd = peer.native_handle();
    int big = 1 << 22;
    ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    std::size_t accepted = 0;
    auto served = proxy::quic::Endpoint::serve(
        std::move(server), server_tls(),
        [&](std::shared_ptr<proxy::quic::Connection> c) {
            ++accepted;
            c->close();
        },
        limits);
    if (!served) fuzz::crash("the endpoint did not start");

    std::array<Client, 4> clients;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].dcid.assign(8 + i * 4, static_cast<std::uint8_t>(0xd0 + i));
        clients[i].scid.assign(8, static_cast<std::uint8_t>(0xc0 + i));
    }
    auto deliver = [&] { settle_socket(io, server_fd); };
    auto send = [&](ConstByteSpan d) {
        (void)::sendto(fd, d.data(), d.size(), 0, at.data(), at.size());
    };
    for (int records = 0; records < 64 && !in.empty(); ++records) {
        const auto kind = in.byte() % 5;
        const auto body = in.take(in.u16());
        switch (kind) {
            case 0: send(body); break;
            case 1:
            case 3: {
                if (body.empty()) break;
                auto& c = clients[body[0] % clients.size()];
                Bytes token;
                if (kind == 3) {
                    auto retry = last_retry(fd);
                    if (!retry) break;
                    c.dcid = std::move(retry->first);
                    token = std::move(retry->second);
                }
                send(seal_initial(c.dcid, c.scid, c.pn++, body.subspan(1), token));
                break;
            }
            case 4:
                if (body.empty()) break;
                clients[body[0] % clients.size()].scid.assign(
                    body.begin() + 1,
                    body.begin() + 1 + std::min<std::size_t>(body.size() - 1, 20));
                break;
            case 2: {
                if (body.empty()) break;
                int seg = std::max<int>(body[0], 1);
                const auto rest = body.subspan(1);
                if (rest.empty()) break;
                const int one = ::socket(AF_INET, SOCK_DGRAM, 0);
                if (::setsockopt(one, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0)
                    (void)::sendto(one, rest.data(), rest.size(), 0, at.data(), at.size());
                else
                    send(rest);
                ::close(one);
                break;
            }
        }
        deliver();
    }
    // The endpoint stops, and its connections close with it.
    *served = common::AbortOnDrop();
    fuzz::settle(io);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    ::close(server_fd);
    (void)accepted;
    return 0;
}
