#include "proxy/vmess/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/relay.h"
#include "proxy/vmess/peer.h"
#include "support/memory_stream.h"
#include "support/relay_trips.h"
#include "support/run_task.h"

namespace vintrel::proxy::vmess {
namespace {

namespace asio = boost::asio;
using common::crypto::to_hex;
using test::client_stream;
using test::fixed_keys;
using test::ServerPeer;
using vintrel::test::ReadToEnd;
using vintrel::test::run_task;
using vintrel::test::ScriptedStream;
using vintrel::test::SinkStream;
using vintrel::test::StallingStream;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

ReadToEnd read_all(asio::io_context& io, ProxyStream& s, std::size_t bufsize = 4096) {
    return vintrel::test::read_to_end(io, s, bufsize);
}

TEST(VMessCiphers, KeyExpansionNamesAndFirstDraws) {
    Bytes k16(16);
    for (std::uint8_t i = 0; i < 16; ++i) k16[i] = i;
    EXPECT_EQ(to_hex(expand_chacha_key(k16)),
              "1ac1ef01e96caf1be0d329331a4fc2a8e0542db5418c43d256a6a643afa553fe");
    const Bytes iv(16, 0x10);
    for (const char* ok : {"aes-128-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305"})
        EXPECT_TRUE(vmess_cipher_by_name(ok, k16, iv)) << ok;
    EXPECT_EQ(vmess_cipher_by_name("aes-256-gcm", k16, iv).error().message,
              "unsupported cipher: aes-256-gcm");
    EXPECT_EQ(vmess_cipher_by_name("AES-128-GCM", k16, iv).error().message,
              "unsupported cipher: AES-128-GCM");

    // The first draws are SHAKE128(IV)'s first output bytes, two at a time, big-endian.
    ShakeSizeParser p(k16);
    EXPECT_EQ(p.next_size_mask(), 0x9848);
    EXPECT_EQ(p.next_size_mask(), 0x1946);
    std::array<std::uint8_t, 2> out{};
    p.mask_size(0x0102, out);
    EXPECT_EQ(to_hex(out), to_hex(std::array<std::uint8_t, 2>{0xde ^ 0x01, 0x85 ^ 0x02}));
}

// The 20000-byte write, under an IV whose first draw gives padding 10: one chunk of
// 0x4000 - 26 payload bytes with L = 0x4000, padding drawn before the length mask.
TEST(VMessStream, LongWriteTakesOneFullChunk) {
    std::uint8_t fill = 0;
    for (int i = 1; i < 256 && !fill; ++i) {
        ShakeSizeParser p(Bytes(16, static_cast<std::uint8_t>(i)));
        if ((p.next_size_mask() & 0x3F) == 10) fill = static_cast<std::uint8_t>(i);
    }
    ASSERT_NE(fill, 0);
    const auto keys = fixed_keys(fill);
    asio::io_context io;
    auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{});
    auto* raw = inner.get();
    auto s = client_stream(std::move(inner), keys);
    const Bytes data = pattern(20000);
    run_task(io, [&]() -> Task<void> {
        EXPECT_EQ(*co_await s->write(data), 16358u);
        EXPECT_EQ(raw->written().size(), 2u + 0x4000);
        // Nothing goes out for an empty write.
        EXPECT_EQ(*co_await s->write({}), 0u);
        EXPECT_EQ(raw->written().size(), 2u + 0x4000);
        EXPECT_EQ(*co_await s->write(ConstByteSpan(data).subspan(16358)), 20000u - 16358);
    }());
    auto peer = ServerPeer::create(keys);
    auto chunks = peer.decode(raw->written());
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].padding, 10u);
    EXPECT_EQ(chunks[0].length, 0x4000u);
    Bytes joined = chunks[0].payload;
    joined.insert(joined.end(), chunks[1].payload.begin(), chunks[1].payload.end());
    EXPECT_EQ(joined, data);
}

TEST(VMessStream, ReadsTheServersChunksInPiecesToTheEnd) {
    for (const char* security : {"aes-128-gcm", "chacha20-poly1305"}) {
        SCOPED_TRACE(security);
        const auto keys = fixed_keys();
        auto peer = ServerPeer::create(keys, security);
        // A command in the response header is read past, in the same key stream.
        peer.response_header(keys.response_header, Bytes{1, 2, 3, 4, 5});
        const Bytes big = pattern(1000), small = pattern(7);
        peer.chunk(big);
        peer.chunk(small);
        peer.chunk({});     // the end
        peer.chunk(small);  // never read
        asio::io_context io;
        // The wire arrives a few bytes at a time.
        std::deque<Bytes> reads;
        for (std::size_t i = 0; i < peer.wire.size(); i += 3)
            reads.emplace_back(peer.wire.begin() + i,
                               peer.wire.begin() + std::min(i + 3, peer.wire.size()));
        auto s = client_stream(std::make_unique<ScriptedStream>(std::move(reads)), keys, security);
        auto r = read_all(io, *s, 100);
        EXPECT_EQ(r.error, "");
        std::vector<std::size_t> want(10, 100);
        want.push_back(7);
        EXPECT_EQ(r.sizes, want);
        Bytes joined = big;
        joined.insert(joined.end(), small.begin(), small.end());
        EXPECT_EQ(r.bytes, joined);
    }
}

TEST(VMessStream, BrokenServersFailTheRead) {
    const auto keys = fixed_keys();
    const Bytes data = pattern(50);
    struct Case {
        const char* what;
        std::function<void(ServerPeer&)> script;
        std::string error;
    } cases[] = {
        {"wrong first header byte",
         [&](ServerPeer& p) {
             p.response_header(keys.response_header + 1);
             p.chunk(data);
         },
         "crypto error"},
        {"length below padding and tag",
         [&](ServerPeer& p) {
             p.response_header(keys.response_header);
             p.chunk(data, 15);
         },
         "crypto error"},
        {"damaged payload",
         [&](ServerPeer& p) {
             p.response_header(keys.response_header);
             p.chunk(data);
             p.wire[4 + 2 + 3] ^= 1;
         },
         "crypto error"},
        {"end inside the next length",
         [&](ServerPeer& p) {
             p.response_header(keys.response_header);
             p.chunk(data);
             p.wire.push_back(0x12);
         },
         "early eof"},
        {"end inside a chunk",
         [&](ServerPeer& p) {
             p.response_header(keys.response_header);
             p.chunk(data);
             p.wire.resize(p.wire.size() - 1);
         },
         "early eof"},
        {"end inside the header",
         [&](ServerPeer& p) {
             p.wire = {1, 2};
         },
         "early eof"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = ServerPeer::create(keys);
        c.script(peer);
        asio::io_context io;
        auto s =
            client_stream(std::make_unique<ScriptedStream>(std::deque<Bytes>{peer.wire}), keys);
        auto r = read_all(io, *s);
        EXPECT_EQ(r.error, c.error);
    }
}

// v2ray's server ends a connection without an end chunk when the far side of its own connection
// failed; between two chunks that is the end of the stream, as v2ray's own client takes it, so
// the session ends with a FIN towards the client rather than a reset.
TEST(VMessStream, AConnectionEndingBetweenTwoChunksIsTheEnd) {
    const auto keys = fixed_keys();
    auto peer = ServerPeer::create(keys);
    peer.response_header(keys.response_header);
    peer.chunk(pattern(50));
    peer.chunk(pattern(7));
    asio::io_context io;
    auto s = client_stream(std::make_unique<ScriptedStream>(std::deque<Bytes>{peer.wire}), keys);
    auto r = read_all(io, *s);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.bytes.size(), 57u);
    // Before the response header it is still a broken connection.
    auto bare = client_stream(std::make_unique<ScriptedStream>(std::deque<Bytes>{}), keys);
    EXPECT_EQ(read_all(io, *bare).error, "early eof");
}

// Servers send chunks smaller than the relay's buffer (v2ray's carry under 2 KiB): a read, awaited
// or not, fills the buffer across them, and what ends the stream comes after the bytes before it.
TEST(VMessStream, ReadsFillTheBufferAcrossSmallChunks) {
    const auto keys = fixed_keys();
    const Bytes data = pattern(40 * 1966);
    struct Case {
        const char* what;
        bool awaited;
        bool damaged_last;
    } cases[] = {
        {"non-blocking, end chunk", false, false},
        {"awaited, end chunk", true, false},
        {"non-blocking, damaged last chunk", false, true},
        {"awaited, damaged last chunk", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = ServerPeer::create(keys);
        peer.response_header(keys.response_header);
        for (std::size_t at = 0; at < data.size(); at += 1966)
            peer.chunk(ConstByteSpan(data).subspan(at, 1966));
        const std::size_t last = peer.wire.size();
        peer.chunk(pattern(100));
        if (c.damaged_last) peer.wire[last + 2] ^= 1;  // its first payload byte
        peer.chunk({});
        asio::io_context io;
        auto s = client_stream(std::make_unique<SinkStream>(peer.wire), keys);
        auto r = vintrel::test::read_to_end(io, *s, 2048, !c.awaited);
        const std::size_t total = data.size() + (c.damaged_last ? 0 : 100);
        EXPECT_EQ(r.error, c.damaged_last ? "crypto error" : "");
        ASSERT_EQ(r.bytes.size(), total);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), r.bytes.begin()));
        // Every read but the last comes back full.
        EXPECT_EQ(r.sizes.size(), (total + 2047) / 2048);
        for (std::size_t i = 0; i + 1 < r.sizes.size(); ++i) EXPECT_EQ(r.sizes[i], 2048u) << i;
    }
}

// The 16-bit nonce counter wraps after 65536 chunks, as the standard server's does: the 65537th
// chunk is sealed under counter 0 again and still opens at the server.
TEST(VMessStream, NonceCounterWrapsAfter65536Chunks) {
    const auto keys = fixed_keys();
    auto sink = std::make_unique<SinkStream>();
    auto* raw = sink.get();
    auto s = client_stream(std::move(sink), keys);
    const Bytes one{0x42};
    for (int i = 0; i < 65537; ++i) ASSERT_EQ(**s->try_write(one, false), 1u);
    auto peer = ServerPeer::create(keys);
    auto chunks = peer.decode(raw->received);
    ASSERT_EQ(chunks.size(), 65537u);
    EXPECT_EQ(chunks.back().payload, one);
}

// A bulk transfer through the relay, in each direction, runs without an event-loop trip per
// chunk: small relay writes are gathered into full chunks, and a reader whose input is there
// decrypts without waiting.
TEST(VMessStream, BulkRelayMakesNoEventLoopTripPerChunk) {
    const auto keys = fixed_keys();
    const Bytes bulk = pattern(8 << 20);
    const std::size_t chunks = bulk.size() / VMESS_MAX_CHUNK;
    constexpr std::size_t kRelayBuffer = 2048;

    // Upload: plain bytes in, chunks out (the server answers with its header and end chunk).
    auto peer = ServerPeer::create(keys);
    peer.response_header(keys.response_header);
    peer.chunk({});
    auto sealed_sink = std::make_unique<SinkStream>(peer.wire);
    auto* sealed = sealed_sink.get();
    auto enc = client_stream(std::move(sealed_sink), keys);
    SinkStream source(bulk);
    EXPECT_TRUE(vintrel::test::no_trip_per_chunk(
        vintrel::test::relay_handlers(source, *enc, kRelayBuffer), chunks));
    EXPECT_EQ(sealed->awaited_writes, 0);
    auto got = ServerPeer::create(keys).decode(sealed->received);
    Bytes joined;
    for (const auto& c : got) {
        // Gathered: every chunk but the last is full.
        if (&c != &got.back()) {
            EXPECT_EQ(c.length, VMESS_MAX_CHUNK);
        }
        joined.insert(joined.end(), c.payload.begin(), c.payload.end());
    }
    EXPECT_TRUE(joined == bulk);

    // Download: the server's chunks back to plain bytes.
    auto down = ServerPeer::create(keys);
    down.response_header(keys.response_header);
    for (std::size_t at = 0; at < bulk.size(); at += 16000)
        down.chunk(ConstByteSpan(bulk).subspan(at, std::min<std::size_t>(16000, bulk.size() - at)));
    down.chunk({});
    auto dec = client_stream(std::make_unique<SinkStream>(down.wire), keys);
    SinkStream plain;
    EXPECT_TRUE(vintrel::test::no_trip_per_chunk(
        vintrel::test::relay_handlers(plain, *dec, kRelayBuffer), chunks));
    EXPECT_TRUE(plain.received == bulk);
}

// try_write without `more` never leaves a chunk behind unsaid: when the stream below stalls, the
// call stays unanswered and the awaited write that follows completes it, reporting once.
TEST(VMessStream, StalledNonBlockingWriteIsCompletedByTheAwaitedOne) {
    const auto keys = fixed_keys();
    asio::io_context io;
    auto inner = std::make_unique<StallingStream>();
    auto* raw = inner.get();
    auto s = client_stream(std::move(inner), keys);
    const Bytes data = pattern(1000);
    EXPECT_FALSE(s->try_write(data, false).has_value());
    auto n = run_task(io, s->write(data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1000u);
    auto chunks = ServerPeer::create(keys).decode(raw->got);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].payload, data);
}

// Large batches of chunks are opened partly on a worker thread. What comes out stays exact and in
// order, awaited or not; a damaged chunk deep inside a batch fails the read after every byte
// before it; a stream dropped while the worker is at its batches leaves it nothing to trip on.
TEST(VMessStream, BulkDecryptionSharedWithAWorker) {
    const auto keys = fixed_keys();
    const Bytes data = pattern(4 << 20);
    constexpr std::size_t kChunk = 1966;  // what v2ray's server sends
    auto wire = [&](std::optional<std::size_t> damaged) {
        auto peer = ServerPeer::create(keys);
        peer.response_header(keys.response_header);
        std::size_t index = 0;
        for (std::size_t at = 0; at < data.size(); at += kChunk, ++index) {
            const std::size_t start = peer.wire.size();
            peer.chunk(ConstByteSpan(data).subspan(at, std::min(kChunk, data.size() - at)));
            if (damaged == index) peer.wire[start + 2] ^= 1;
        }
        peer.chunk({});
        return peer.wire;
    };
    const Bytes intact = wire(std::nullopt);
    for (bool awaited : {false, true}) {
        SCOPED_TRACE(awaited ? "awaited" : "non-blocking");
        asio::io_context io;
        auto s = client_stream(std::make_unique<SinkStream>(intact), keys);
        auto r = vintrel::test::read_to_end(io, *s, 2048, !awaited);
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(r.bytes == data);
    }
    {
        asio::io_context io;
        auto s = client_stream(std::make_unique<SinkStream>(wire(1500)), keys);
        auto r = vintrel::test::read_to_end(io, *s, 2048, true);
        EXPECT_EQ(r.error, "crypto error");
        ASSERT_EQ(r.bytes.size(), 1500 * kChunk);
        EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), data.begin()));
    }
    for (int round = 0; round < 20; ++round) {
        auto s = client_stream(std::make_unique<SinkStream>(intact), keys);
        Bytes buf(2048);
        for (int i = 0; i < 40; ++i) ASSERT_EQ(**s->try_read(buf), buf.size());
    }
}

}  // namespace
}  // namespace vintrel::proxy::vmess
