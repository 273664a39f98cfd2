/*
 * Checks the sealed stream in both directions: a salt, then chunks made of a sealed length and a
 * sealed payload. Keys and reading are first pinned to fixed answers, so that later tests may let
 * our writer and reader check each other. PeerWriter builds wires our own writer would not
 * produce, and over() wraps a scripted or bulk stream from the test support. Raw pointers into the
 * wrapped stream are taken before it is moved in and stay valid only while the wrapping stream
 * lives. The last tests drive the relay and the non-blocking write path.
 */
#include "proxy/shadowsocks/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/relay.h"
#include "support/memory_stream.h"
#include "support/relay_trips.h"
#include "support/run_task.h"

namespace vintrel::proxy::shadowsocks {
namespace {

namespace asio = boost::asio;
using common::crypto::to_hex;
using test::bytes;
using test::run_task;
using test::ScriptedStream;
using test::SinkStream;
using test::StallingStream;

// Takes the digits in pairs, so a last odd digit is ignored. A pair that does not start with a hex
// digit makes stoi throw, which fails the test.
Bytes unhex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return b;
}
// Gives 00 01 02 and so on, wrapping after 256 bytes. As a salt it is fixed, so keys and wires
// come out the same in every run.
Bytes iota_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}
// Adding i / 251 keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is 1792 +
// 1, which is 1 in eight bits. Blocks that are swapped, lost or sent twice therefore show up in a
// comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// Writes one direction of the wire form with chosen chunk sizes (any 16-bit size, empty ones
// too), as a peer other than our writer may.
struct PeerWriter {
    ShadowsocksKey key;
    // Starts out holding the salt, so it is a complete wire from the beginning, even before the
    // first chunk.
    Bytes wire;
    // Sealing takes no nonce argument, so the cipher itself keeps its place in the sequence.
    // Chunks must be sealed in the order they appear on the wire.
    common::AeadCipher cipher;

    // The subkey cipher is derived from the key before the key is moved into the struct; the salt
    // goes in as the first bytes of the wire.
    static PeerWriter create(std::string_view method, std::string_view password, Bytes salt) {
        auto key = *ShadowsocksKey::create(method, password);
        auto c = *shadowsocks_subkey_cipher(key.algorithm, key.master_key, salt);
        return PeerWriter{std::move(key), salt, std::move(c)};
    }
    // The payload may have at most 65535 bytes, as the length is cut to 16 bits. An empty one
    // still adds 34 bytes: an 18-byte length block and a lone 16-byte tag.
    void chunk(ConstByteSpan payload) {
        // High byte first: 20000 is 0x4E20 and goes out as 4E 20.
        Bytes len{static_cast<std::uint8_t>(payload.size() >> 8),
                  static_cast<std::uint8_t>(payload.size())};
        // Sealing works in place and appends the tag, so these two bytes become 18. The length has
        // to be sealed before the body, the order in which a reader opens them.
        EXPECT_TRUE(common::aead_seal(cipher, len));
        Bytes body(payload.begin(), payload.end());
        EXPECT_TRUE(common::aead_seal(cipher, body));
        wire.insert(wire.end(), len.begin(), len.end());
        wire.insert(wire.end(), body.begin(), body.end());
    }
};

// Uses the password "pw" like the PeerWriter tests, so any two ends made with the same method can
// read each other. The default method has a 16-byte salt, which the size sums below rely on.
std::unique_ptr<ShadowsocksStream> over(ProxyStreamPtr inner,
                                        std::string_view method = "aes-128-gcm",
                                        ConstByteSpan prefix = {}) {
    auto s = new_shadowsocks_stream(std::move(inner), method, "pw", prefix);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
}

// Reads until the end or an error: the bytes, and the error text ("" at a clean end).
std::pair<Bytes, std::string> read_all(asio::io_context& io, ProxyStream& s,
                                       std::size_t bufsize = 4096) {
    auto r = test::read_to_end(io, s, bufsize);
    return {std::move(r.bytes), std::move(r.error)};
}

TEST(ShadowsocksKeys, MasterKeyAndSubkeyKnownAnswers) {
    // The 32-byte key begins with the 16-byte one: a longer key extends the shorter, it is not
    // derived separately.
    EXPECT_EQ(to_hex(derive_master_key("pw", 16)), "8f455db12bc0344f63fdd22900915534");
    EXPECT_EQ(to_hex(derive_master_key("pw", 32)),
              "8f455db12bc0344f63fdd22900915534f20d7dd70da901c0c447221c81864826");
    EXPECT_EQ(to_hex(derive_master_key("", 32)),
              "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f");
    const Bytes info = bytes("ss-subkey");
    auto sk32 = hkdf_sha1_subkey(derive_master_key("pw", 32), iota_bytes(32), info, 32);
    ASSERT_TRUE(sk32);
    EXPECT_EQ(to_hex(*sk32), "3cd474456978b7b7350703f263ef6ab7e391d7f91c7402b70f9dffb90c49fc6a");
    auto sk16 = hkdf_sha1_subkey(derive_master_key("pw", 16), iota_bytes(16), info, 16);
    EXPECT_EQ(to_hex(*sk16), "95cb710faa002b7b8014aa03a0bcf7bb");
    // HKDF can give at most 255 hash blocks, and with the 20-byte SHA-1 that is 5100 bytes. 5101
    // is the first length that must fail.
    auto too_long = hkdf_sha1_subkey(derive_master_key("pw", 16), iota_bytes(16), info, 5101);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "hkdf expand failed");
}

// Streams sealed by an independent implementation (Python's `cryptography`): "hello", then "abc".
TEST(ShadowsocksStream, ReadsAStreamSealedElsewhere) {
    struct Case {
        const char* method;
        const char* wire;
    } cases[] = {
        {"aes-128-gcm",
         "000102030405060708090a0b0c0d0e0f1d40fb1a53b3d44eac942fe21e91c324a38b39d6114608265627406e2"
         "0ce20d632"
         "77b19c8eb1a9ffcc7904cdb297ba468587459d319a5d5921447cd5d27ec5103ef9e9b17411b14884cbc0bf"},
        {"chacha20-ietf-poly1305",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f04214de8809d933993523ec0d"
         "b29874a50"
         "5f4d514ccbeadc394f00e94f70183e4d71a2612f54b5475edc4eb170de1775f97ffc3a6abba0d2587a8a188a8"
         "7d99d082d"
         "6912b48758f6b32671db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        asio::io_context io;
        auto s = over(std::make_unique<ScriptedStream>(std::deque<Bytes>{unhex(c.wire)}), c.method);
        auto [got, err] = read_all(io, *s);
        EXPECT_EQ(err, "");
        // The two chunks come out joined: the reader hands on bytes and does not show where chunks
        // began.
        EXPECT_EQ(got, bytes("helloabc"));
    }
}

TEST(ShadowsocksStream, WritesChunkSizesAndSaltOnce) {
    asio::io_context io;
    auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{});
    // Ownership moves into the stream on the next line; this pointer stays usable for looking at
    // the sealed bytes as long as s lives.
    auto* raw = inner.get();
    auto s = over(std::move(inner));
    const Bytes hundred = pattern(100), big = pattern(20000);
    run_task(io, [&]() -> Task<void> {
        EXPECT_EQ(*co_await s->write(hundred), 100u);
        // The first write carries the salt: 16 + 18 + 100 + 16 = 150 bytes. The next one of the
        // same size adds 134, without a salt.
        EXPECT_EQ(raw->written().size(), 16u + 18 + 100 + 16);
        EXPECT_EQ(*co_await s->write(hundred), 100u);
        EXPECT_EQ(raw->written().size(), 150u + 134);
        // Nothing goes out for an empty write.
        EXPECT_EQ(*co_await s->write({}), 0u);
        EXPECT_EQ(raw->written().size(), 284u);
        // One write seals at most one chunk, 16383 bytes, and says so. The caller must send the
        // other 3617 itself, as write_all does.
        EXPECT_EQ(*co_await s->write(big), SHADOWSOCKS_MAX_CHUNK);
        EXPECT_EQ(raw->written().size(), 284u + 18 + 16383 + 16);
    }());
    // The peer's view: three chunks, the last of 0x3FFF bytes.
    auto reader = over(std::make_unique<ScriptedStream>(std::deque<Bytes>{raw->written()}));
    // The buffer is larger than everything written, so its size does not limit what a read can
    // return.
    auto [got, err] = read_all(io, *reader, 100000);
    EXPECT_EQ(err, "");
    Bytes want = hundred;
    want.insert(want.end(), hundred.begin(), hundred.end());
    want.insert(want.end(), big.begin(), big.begin() + SHADOWSOCKS_MAX_CHUNK);
    EXPECT_EQ(got, want);
}

// A scripted peer: what the reader makes of it.
TEST(ShadowsocksStream, ReaderAgainstAScriptedPeer) {
    auto peer = PeerWriter::create("aes-128-gcm", "pw", iota_bytes(16));
    const Bytes first = pattern(100);
    peer.chunk(first);
    // 16 + 18 + 100 + 16 = 150, the boundary right behind the first chunk; the cuts below are
    // measured from it.
    const std::size_t after_first = peer.wire.size();
    peer.chunk({});  // an empty chunk is skipped
    const Bytes large = pattern(20000);
    // Longer than the 16383 bytes our own writer puts in a chunk. The reader must take any length
    // that fits in 16 bits.
    peer.chunk(large);
    Bytes two = first;
    two.insert(two.end(), large.begin(), large.end());
    auto cut = [&](std::size_t n) {
        return Bytes(peer.wire.begin(), peer.wire.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // Works on a copy and changes a single bit, so each case damages the wire in one place.
    auto flipped = [&](std::size_t at) {
        Bytes w = peer.wire;
        w[at] ^= 0x01;
        return w;
    };
    // An end after the salt, between chunks or inside a length block counts as clean; inside the
    // salt or a payload it is an early eof. A changed salt gives another subkey, so the first
    // length block already fails. Damage in a chunk withholds that whole chunk, but the intact one
    // before it is still delivered ahead of the error.
    struct Case {
        const char* what;
        Bytes wire;
        Bytes want;
        std::string error;
    } cases[] = {
        {"closed before the salt", {}, {}, "early eof"},
        {"closed inside the salt", cut(9), {}, "early eof"},
        {"closed after the salt", cut(16), {}, ""},
        {"closed at a chunk boundary", cut(after_first), first, ""},
        {"closed inside a length block", cut(after_first + 1), first, ""},
        {"closed after 17 length bytes", cut(after_first + 17), first, ""},
        {"closed inside a payload", cut(16 + 18 + 50), {}, "early eof"},
        {"a flipped salt byte", flipped(3), {}, "crypto error"},
        {"a flipped length byte", flipped(16), {}, "crypto error"},
        {"a flipped payload byte", flipped(16 + 18 + 99), {}, "crypto error"},
        {"a flipped tag byte of a later chunk", flipped(peer.wire.size() - 1), first,
         "crypto error"},
        {"an empty chunk and a 20000-byte one", peer.wire, two, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        // Split into small pieces so blocks straddle reads.
        std::deque<Bytes> reads;
        // Seven divides neither the 16-byte salt nor the 18-byte length block. The third piece,
        // for example, holds the last two salt bytes and the first five of the length block.
        for (std::size_t i = 0; i < c.wire.size(); i += 7) {
            reads.emplace_back(
                c.wire.begin() + static_cast<std::ptrdiff_t>(i),
                c.wire.begin() + static_cast<std::ptrdiff_t>(std::min(i + 7, c.wire.size())));
        }
        auto s = over(std::make_unique<ScriptedStream>(std::move(reads)));
        auto [got, err] = read_all(io, *s);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(got, c.want);
    }
}

TEST(ShadowsocksStream, SmallReaderBufferTakesAChunkInPieces) {
    auto peer = PeerWriter::create("chacha20-ietf-poly1305", "pw", iota_bytes(32));
    peer.chunk(pattern(100));
    peer.chunk(bytes("next"));
    asio::io_context io;
    auto s = over(std::make_unique<ScriptedStream>(std::deque<Bytes>{peer.wire}),
                  "chacha20-ietf-poly1305");
    run_task(io, [&]() -> Task<void> {
        Bytes buf(10);
        // Ten reads of ten bytes empty the 100-byte chunk exactly, and the rest of an opened chunk
        // has to be kept between them. The next read then gets the 4 bytes of the second chunk,
        // and the one after it gets 0 for the end.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(*co_await s->read(buf), 10u);
        EXPECT_EQ(*co_await s->read(buf), 4u);
        EXPECT_EQ(*co_await s->read(buf), 0u);
    }());
}

// A read, awaited or not, fills the buffer across chunks smaller than it, and what ends the
// stream comes after the bytes before it.
TEST(ShadowsocksStream, ReadsFillTheBufferAcrossSmallChunks) {
    const Bytes data = pattern(30 * 1000);
    struct Case {
        const char* what;
        bool awaited;
        bool cut_inside_last;
    } cases[] = {
        {"non-blocking, clean end", false, false},
        {"awaited, clean end", true, false},
        {"non-blocking, end inside the last chunk", false, true},
        {"awaited, end inside the last chunk", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = PeerWriter::create("aes-128-gcm", "pw", iota_bytes(16));
        for (std::size_t at = 0; at < data.size(); at += 1000)
            peer.chunk(ConstByteSpan(data).subspan(at, 1000));
        // A last, shorter chunk. Dropping its final byte leaves the tag incomplete, so none of its
        // 100 bytes may be handed out and the stream ends in an early eof.
        peer.chunk(pattern(100));
        if (c.cut_inside_last) peer.wire.pop_back();
        asio::io_context io;
        auto s = over(std::make_unique<SinkStream>(peer.wire));
        // The last argument selects the non-blocking reads. Both ways must give the same bytes,
        // sizes and ending.
        auto r = test::read_to_end(io, *s, 2048, !c.awaited);
        const std::size_t total = data.size() + (c.cut_inside_last ? 0 : 100);
        EXPECT_EQ(r.error, c.cut_inside_last ? "early eof" : "");
        ASSERT_EQ(r.bytes.size(), total);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), r.bytes.begin()));
        // Every read but the last comes back full.
        EXPECT_EQ(r.sizes.size(), (total + 2047) / 2048);
        for (std::size_t i = 0; i + 1 < r.sizes.size(); ++i) EXPECT_EQ(r.sizes[i], 2048u) << i;
    }
}

TEST(ShadowsocksStream, SaltPrefix) {
    // A three-byte prefix leads every salt; the rest stays random.
    const Bytes prefix{0x16, 0x03, 0x01};
    Bytes salts[2];
    for (auto& salt : salts) {
        asio::io_context io;
        auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{});
        auto* raw = inner.get();
        auto s = over(std::move(inner), "aes-256-gcm", prefix);
        run_task(io, [&]() -> Task<void> { EXPECT_TRUE(co_await s->write(bytes("x"))); }());
        // Copies the first 32 bytes, the whole salt for aes-256-gcm, while the stream that owns
        // the recorder is still alive.
        salt.assign(raw->written().begin(), raw->written().begin() + 32);
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), salt.begin()));
    }
    // The prefix is the same in both, so a difference must come from the 29 bytes after it.
    EXPECT_NE(salts[0], salts[1]);

    // The salt is as long as the key, and 8 of its bytes must stay random. So 16-byte salts take a
    // prefix of up to 8 and 32-byte ones up to 24; a prefix longer than the salt gets its own
    // message.
    struct Case {
        const char* method;
        std::size_t len;
        std::string error;
    } cases[] = {
        {"aes-128-gcm", 17, "prefix length exceeding cipher key length: 17 > 16"},
        {"aes-128-gcm", 16, "prefix leaves fewer than 8 random salt bytes: 16 of 16"},
        {"aes-128-gcm", 9, "prefix leaves fewer than 8 random salt bytes: 9 of 16"},
        {"aes-128-gcm", 8, ""},
        {"aes-256-gcm", 24, ""},
        {"aes-256-gcm", 0, ""},
        {"aes-257-gcm", 0, "create AEAD cipher failed: unsupported cipher: aes-257-gcm"},
    };
    for (const auto& c : cases) {
        auto s = new_shadowsocks_stream(std::make_unique<ScriptedStream>(std::deque<Bytes>{}),
                                        c.method, "pw", Bytes(c.len, 'p'));
        EXPECT_EQ(s ? std::string() : s.error().message, c.error) << c.method << " " << c.len;
    }
}

// A bulk transfer through the relay, in each direction, runs without an event-loop trip per
// chunk: small relay writes are gathered into full chunks, and a reader whose input is there
// decrypts without waiting.
TEST(ShadowsocksStream, BulkRelayMakesNoEventLoopTripPerChunk) {
    const Bytes bulk = pattern(8 << 20);
    // 8388608 / 16383 gives 512 full chunks. The relay moves 2048 bytes at a time, so eight relay
    // reads or more go into one chunk.
    const std::size_t chunks = bulk.size() / SHADOWSOCKS_MAX_CHUNK;
    constexpr std::size_t kRelayBuffer = 2048;

    // Upload: plain bytes in, sealed chunks out (the server's side sends a bare salt).
    auto sealed_sink = std::make_unique<SinkStream>(Bytes(32, 0));
    auto* sealed = sealed_sink.get();
    auto enc = over(std::move(sealed_sink), "aes-256-gcm");
    SinkStream source(bulk);
    EXPECT_TRUE(test::no_trip_per_chunk(test::relay_handlers(source, *enc, kRelayBuffer), chunks));
    // All the sealed output must have gone down by the non-blocking way; a single awaited write
    // fails the test.
    EXPECT_EQ(sealed->awaited_writes, 0);
    // Full chunks: salt + n * (18 + 16383 + 16) + the tail.
    const std::size_t full = bulk.size() / SHADOWSOCKS_MAX_CHUNK,
                      tail = bulk.size() % SHADOWSOCKS_MAX_CHUNK;
    // 512 full chunks leave a tail of 512 bytes, so the sum is 32 + 512 * 16417 + 546 = 8406082. A
    // short chunk in the middle would add 34 bytes and break the equality.
    EXPECT_EQ(sealed->received.size(),
              32 + full * (SHADOWSOCKS_MAX_CHUNK + 34) + (tail ? tail + 34 : 0));

    // Download: the sealed bytes back to plain ones.
    auto dec = over(std::make_unique<SinkStream>(sealed->received), "aes-256-gcm");
    // Has no input of its own, so nothing flows towards the sealed side and it just collects the
    // decrypted bytes.
    SinkStream plain;
    EXPECT_TRUE(test::no_trip_per_chunk(test::relay_handlers(plain, *dec, kRelayBuffer), chunks));
    EXPECT_TRUE(plain.received == bulk);
}

// The same upload over a stream below that takes little at a time and sometimes nothing: the
// batches stay bounded and every byte arrives once, in order.
TEST(ShadowsocksStream, BulkRelayOverAChoppyStreamBelowIsByteExact) {
    const Bytes bulk = pattern(3 << 20);
    auto choppy_sink = std::make_unique<SinkStream>(Bytes(16, 0));
    auto* choppy = choppy_sink.get();
    // A full sealed chunk has 16417 bytes, so it takes at least four writes of 5000. The stream
    // must remember how far it got, also across the stalls set below.
    choppy->max_take = 5000;
    choppy->stall_every = 3;
    auto enc = over(std::move(choppy_sink), "aes-128-gcm");
    SinkStream source(bulk);
    asio::io_context io;
    auto r =
        run_task(io, common::copy_bidirectional_with_timeout(
                         source, *enc, 2048, std::chrono::seconds(5), std::chrono::seconds(5)));
    ASSERT_TRUE(r) << r.error().message;
    // Decrypting is the check on order: a byte lost, doubled or moved in the sealed output would
    // fail authentication.
    auto dec = over(std::make_unique<SinkStream>(choppy->received), "aes-128-gcm");
    SinkStream plain;
    auto back =
        run_task(io, common::copy_bidirectional_with_timeout(
                         plain, *dec, 2048, std::chrono::seconds(5), std::chrono::seconds(5)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(plain.received == bulk);
}

// try_write without `more` never leaves a chunk behind unsaid: when the stream below stalls, the
// call stays unanswered and the awaited write that follows completes it, reporting once.
TEST(ShadowsocksStream, StalledNonBlockingWriteIsCompletedByTheAwaitedOne) {
    asio::io_context io;
    auto inner = std::make_unique<StallingStream>();
    auto* raw = inner.get();
    auto s = over(std::move(inner));
    const Bytes data = pattern(1000);
    // An empty answer means the write is still open, not that it was refused. The caller must come
    // back with the same data, as the next call does.
    EXPECT_FALSE(s->try_write(data, false).has_value());
    auto n = run_task(io, s->write(data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1000u);
    // 16 + 18 + 1000 + 16 = 1050, exactly one chunk. Had the awaited write sealed the data afresh
    // after the stalled try, a second chunk would show here.
    EXPECT_EQ(raw->got.size(), 16u + 18 + 1000 + 16);
    auto reader = over(std::make_unique<ScriptedStream>(std::deque<Bytes>{raw->got}));
    EXPECT_EQ(read_all(io, *reader).first, data);
}

}  // namespace
}  // namespace vintrel::proxy::shadowsocks
