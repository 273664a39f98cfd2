// Both obfs layers under the shadowsocks stream, as an `ss` line with `obfs=` stacks them, with the
// relay on top: a bulk transfer in each direction makes no event-loop trip per chunk.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "common/relay.h"
#include "proxy/obfs/http.h"
#include "proxy/obfs/tls.h"
#include "proxy/shadowsocks/stream.h"
#include "support/memory_stream.h"
#include "support/relay_trips.h"
#include "support/run_task.h"

namespace vintrel::proxy::obfs {
namespace {

namespace asio = boost::asio;
using test::bytes;
using test::SinkStream;

// This method uses a 32-byte salt, which is why the tests below supply 32 bytes as the peer's
// opening. A method with another salt size would need those lengths changed.
constexpr const char* kMethod = "aes-256-gcm";

// i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the values at a different step, so
// lost or swapped blocks are more likely to show when the result is compared.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// wrap takes ownership of the lower stream and returns the client's obfs stream over it.
struct Layer {
    const char* name;
    std::function<ProxyStreamPtr(ProxyStreamPtr)> wrap;
    // What the server sends: its dressing around the shadowsocks bytes.
    std::function<Bytes(ConstByteSpan)> reply;
};

// After the blank line the inner bytes follow without any framing.
Bytes http_reply(ConstByteSpan inner) {
    Bytes r = bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    r.insert(r.end(), inner.begin(), inner.end());
    return r;
}

// The client skips a fixed number of bytes and then expects a record length at once, so the first
// record here has no type and version bytes. For 20000 inner bytes the result is the filler, 40 00
// with 16384 bytes, then 17 03 03 0e 20 with the other 3616.
Bytes tls_reply(ConstByteSpan inner) {
    Bytes r(OBFS_TLS_SERVER_HELLO_SKIP, 0x16);
    bool first = true;
    while (!inner.empty()) {
        const std::size_t n = std::min<std::size_t>(inner.size(), 16384);
        if (!first) r.insert(r.end(), {0x17, 0x03, 0x03});
        first = false;
        // The length is written high byte first. The cap of 16384 keeps it within two bytes.
        r.push_back(static_cast<std::uint8_t>(n >> 8));
        r.push_back(static_cast<std::uint8_t>(n));
        r.insert(r.end(), inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(n));
        inner = inner.subspan(n);
    }
    return r;
}

std::vector<Layer> layers() {
    return {
        {"http",
         [](ProxyStreamPtr lower) -> ProxyStreamPtr {
             return std::make_unique<ObfsHttpStream>(std::move(lower),
                                                     build_obfs_request_prefix("/", "example.com"));
         },
         http_reply},
        {"tls",
         [](ProxyStreamPtr lower) -> ProxyStreamPtr {
             return std::make_unique<ObfsTlsStream>(
                 std::move(lower), std::make_shared<const std::string>("example.com"));
         },
         tls_reply},
    };
}

TEST(ObfsRelay, BulkTransferMakesNoEventLoopTripPerChunk) {
    const Bytes bulk = pattern(4 << 20);
    // The number of full chunks in 4 MiB is the yardstick that the handler counts are held against
    // in both directions.
    const std::size_t chunks = bulk.size() / shadowsocks::SHADOWSOCKS_MAX_CHUNK;
    for (const auto& layer : layers()) {
        // Upload: the server's side sends only its salt.
        auto sink = std::make_unique<SinkStream>(layer.reply(Bytes(32, 0)));
        // The sink moves into the stack below, so this pointer is valid only while enc lives.
        auto* below = sink.get();
        auto enc = *shadowsocks::new_shadowsocks_stream(layer.wrap(std::move(sink)), kMethod, "pw");
        SinkStream source(bulk);
        EXPECT_TRUE(test::no_trip_per_chunk(test::relay_handlers(source, *enc), chunks))
            << layer.name;
        EXPECT_EQ(below->awaited_writes, 0) << layer.name;
        // Salt, tags and obfs framing come on top of the plain bytes, so the output must be larger
        // than the input. Only the download below checks the content.
        EXPECT_GT(below->received.size(), bulk.size()) << layer.name;

        // Download: sealed bytes as the server dresses them, back to plain ones.
        auto sealer_below = std::make_unique<SinkStream>(Bytes(32, 0));
        // The sealer has no obfs layer: it yields bare shadowsocks bytes for layer.reply to dress.
        // It must share method and password with dec, or decryption fails.
        auto* sealed = sealer_below.get();
        auto sealer = *shadowsocks::new_shadowsocks_stream(std::move(sealer_below), kMethod, "pw");
        SinkStream feed(bulk);
        (void)test::relay_handlers(feed, *sealer);
        auto dressed = std::make_unique<SinkStream>(layer.reply(sealed->received));
        auto* from = dressed.get();
        auto dec =
            *shadowsocks::new_shadowsocks_stream(layer.wrap(std::move(dressed)), kMethod, "pw");
        SinkStream plain;
        EXPECT_TRUE(test::no_trip_per_chunk(test::relay_handlers(plain, *dec), chunks))
            << layer.name;
        EXPECT_EQ(from->awaited_reads, 0) << layer.name;
        EXPECT_TRUE(plain.received == bulk) << layer.name;
    }
}

}  // namespace
}  // namespace vintrel::proxy::obfs
