/*
 * Checks a stream that hides its first write in the session ticket of a TLS ClientHello, sends
 * later writes as application data records and takes the same kind of framing off the replies. The
 * hello builder is given its time and random bytes, so its output can be compared byte for byte.
 * The stream picks its own, so tests that go through it look at sizes, offsets and the bytes that
 * do not vary. The last test goes through the outbound builder, which must refuse a host that the
 * hello could not carry along with payload.
 */
#include "proxy/obfs/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/crypto.h"
#include "config/settings.h"
#include "proxy/obfs/build.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::obfs {
namespace {

namespace asio = boost::asio;
using common::crypto::to_hex;
using test::bytes;
using test::run_task;
using test::ScriptedStream;

// Spaces may stand between bytes but not inside one, as digits are taken in adjacent pairs. A
// single digit left at the end is dropped.
Bytes unhex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return b;
}

// The hello uses the first 28 bytes for its random field and the other 32 as session id. Every
// value is different, so a slice taken from the wrong place shows up in the comparison.
std::array<std::uint8_t, 60> counting() {
    std::array<std::uint8_t, 60> r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
    return r;
}

struct Over {
    std::unique_ptr<ObfsTlsStream> stream;
    ScriptedStream* lower;
};

Over over_script(std::string host, std::deque<Bytes> reads = {}, std::size_t max_write = SIZE_MAX) {
    auto lower = std::make_unique<ScriptedStream>(std::move(reads), max_write);
    auto* raw = lower.get();
    return {std::make_unique<ObfsTlsStream>(std::move(lower),
                                            std::make_shared<const std::string>(std::move(host))),
            raw};
}

// The 28 entries of two bytes make 56, or 0x38, the length the expected hello states before them.
// Another entry would change that length and the offsets after it.
constexpr std::string_view kCiphers =
    "c02c c030 009f cca9 cca8 ccaa c02b c02f 009e c024 c028 006b c023 c027 0067 c00a c014 0039 "
    "c009 c013 0033 009d 009c 003d 003c 0035 002f 00ff";
// These extensions add up to 66 bytes whatever the host and payload are, and they come last in the
// hello.
constexpr std::string_view kFixedExtensions =
    "000b 0004 03 01 00 02"
    "000a 000a 0008 001d 0017 0019 0018"
    "000d 0020 001e 0601 0602 0603 0501 0502 0503 0401 0402 0403 0301 0302 0303 0201 0202 0203"
    "0016 0000"
    "0017 0000";

TEST(ObfsTls, HelloCarriesThePayloadInItsTicketAndTheHostAsServerName) {
    const auto random = counting();
    const Bytes hello = build_obfs_tls_hello(bytes("ab"), "h", 0x61626364, random);
    // A hello takes 217 bytes plus the lengths of host and payload, here 1 and 2.
    ASSERT_EQ(hello.size(), 217u + 1 + 2);
    // The nested lengths follow from the total of 220: the record holds 215 (00d7) after its
    // 5-byte header, and the handshake 211 (0000d3) after 4 more. The extensions take 82 (0052): 6
    // for the ticket, 10 for the server name and 66 fixed.
    const std::string expected = to_hex(unhex("16 0301 00d7  01 00 00d3 0303 61626364")) +
                                 to_hex(ConstByteSpan(random).first(28)) + "20" +
                                 to_hex(ConstByteSpan(random).subspan(28)) + "0038" +
                                 to_hex(unhex(kCiphers)) + "0100" +
                                 to_hex(unhex("0052  0023 0002 6162  0000 0006 0004 00 0001 68")) +
                                 to_hex(unhex(kFixedExtensions));
    EXPECT_EQ(to_hex(hello), expected);

    // No host: an empty server name; no payload: an empty ticket.
    const Bytes bare = build_obfs_tls_hello({}, "", 0, random);
    ASSERT_EQ(bare.size(), 217u);
    // The ticket extension starts at 138: 11 bytes of headers and version, 32 of time and random,
    // 33 of session id, 58 of ciphers, 2 of compression and 2 for the length of the extensions.
    EXPECT_EQ(to_hex(ConstByteSpan(bare).subspan(138, 4)), "00230000");
    // Even with an empty name the wrapping stays: 5 bytes of content, made of a list length of 3,
    // a type byte and a name length of 0.
    EXPECT_EQ(to_hex(ConstByteSpan(bare).subspan(142, 9)), "000000050003000000");
}

TEST(ObfsTls, WritesAreCappedToWhatTheStandardServerTakes) {
    asio::io_context io;
    auto [s, lower] = over_script("example.com");
    const Bytes big(70000, 'p');
    // The hello stays within 16384 bytes: 217 + 11 + 16156.
    auto n = run_task(io, s->write(ConstByteSpan(big).first(20000)));
    ASSERT_TRUE(n);
    // The write is partial: 16156 of the 20000 bytes are taken, and the caller has to send the
    // rest.
    EXPECT_EQ(*n, 16384u - 217 - 11);
    EXPECT_EQ(lower->written().size(), 16384u);
    // Offset 140 is the ticket's length field, just after its two type bytes at 138.
    EXPECT_EQ(to_hex(ConstByteSpan(lower->written()).subspan(140, 2)), "3f1c");  // 16156
    const std::size_t hello = lower->written().size();

    // Later writes: one record each, of at most 16384 payload bytes.
    struct Case {
        // The lengths sit around the limits. 65536 matters most: cut to 16 bits before the cap is
        // applied, it would become 0 and give an empty record. The first case is the rest of the
        // 20000 bytes, 3844 or 0x0f04.
        std::size_t len;
        std::string head;
    } cases[] = {{20000 - 16156, "170303 0f04"},
                 {65535, "170303 4000"},
                 {65536, "170303 4000"},
                 {16384, "170303 4000"},
                 {1, "170303 0001"}};
    // Marks where the next record begins. It moves to the end of the output after each write, so a
    // second record from one write would break the next header check.
    std::size_t at = hello;
    for (const auto& c : cases) {
        auto w = run_task(io, s->write(ConstByteSpan(big).first(c.len)));
        ASSERT_TRUE(w);
        EXPECT_EQ(*w, std::min<std::size_t>(c.len, 16384)) << c.len;
        EXPECT_EQ(to_hex(ConstByteSpan(lower->written()).subspan(at, 5)), to_hex(unhex(c.head)))
            << c.len;
        at = lower->written().size();
    }
    // A write of nothing after the hello sends no empty record.
    ASSERT_TRUE(run_task(io, s->write({})));
    EXPECT_EQ(lower->written().size(), at);
}

TEST(ObfsTls, FirstWriteOfNothingSendsAnEmptyTicket) {
    asio::io_context io;
    auto [s, lower] = over_script("h");
    auto n = run_task(io, s->write({}));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // The 218 bytes are 217 plus the one-byte host, so the hello goes out although there is
    // nothing to carry.
    ASSERT_EQ(lower->written().size(), 218u);
    EXPECT_EQ(to_hex(ConstByteSpan(lower->written()).subspan(138, 4)), "00230000");
}

TEST(ObfsTls, RecordsSurviveALowerStreamThatTakesThreeBytesAtATime) {
    asio::io_context io;
    auto [s, lower] = over_script("h", {}, 3);
    const Bytes first = bytes("hello"), later(1000, 'q');
    auto n = run_task(io, s->write(first));
    ASSERT_TRUE(n);
    // The stream must push out the whole hello three bytes at a time and still report only the
    // payload it took.
    EXPECT_EQ(*n, 5u);
    ASSERT_TRUE(run_task(io, write_all(*s, later)));
    // Time and random are placeholders here, so only the parts of this hello that do not depend on
    // them can be compared.
    Bytes expected = build_obfs_tls_hello(first, "h", 0, counting());
    const std::size_t hello = expected.size();
    // 03e8 is 1000, so the later bytes are expected in a single record.
    for (std::uint8_t b : unhex("170303 03e8")) expected.push_back(b);
    expected.insert(expected.end(), later.begin(), later.end());
    // The time and random bytes differ; the rest is the same.
    ASSERT_EQ(lower->written().size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin() + static_cast<std::ptrdiff_t>(hello), expected.end(),
                           lower->written().begin() + static_cast<std::ptrdiff_t>(hello)));
    // The first 76 bytes are left out because they include the time, the random field and the
    // session id. The ciphers start at 76, and from there the hello depends only on host and
    // payload.
    EXPECT_TRUE(std::equal(expected.begin() + 76,
                           expected.begin() + static_cast<std::ptrdiff_t>(hello),
                           lower->written().begin() + 76));
}

TEST(ObfsTls, ALowerStreamThatTakesNothingFailsTheWrite) {
    asio::io_context io;
    // The failure must come up while the hello is being sent, since a first write puts nothing on
    // the wire before it.
    auto [s, lower] = over_script("h", {}, 0);
    auto n = run_task(io, s->write(bytes("x")));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrorKind::WriteZero);
}

TEST(ObfsTls, RepliesReadAsRecordPayloadsOnly) {
    asio::io_context io;
    // The stream drops the first 105 bytes of a reply without looking at them, so any filler will
    // do. The tail then starts directly with the two-byte length of the first record, while later
    // records carry a full five-byte header.
    const Bytes hello(105, 0xEE);
    auto reply = [&](std::string_view tail_hex) {
        Bytes r = hello;
        for (std::uint8_t b : unhex(tail_hex)) r.push_back(b);
        return r;
    };
    {
        // Two empty records and a split one around the bytes a b c d.
        auto [s, lower] = over_script("h", {reply("0003 616263  170303 0000  170303 0001 64")});
        Bytes buf(64);
        // One read must gather payload across record borders when the bytes are already there, and
        // the empty record between them must not stop it.
        auto n = run_task(io, s->read(buf));
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "abcd");
        // A clean end after a whole record is still an end the caller must not mistake.
        auto end = run_task(io, s->read(buf));
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
        EXPECT_EQ(end.error().message, "obfs tls eof");
    }
    {
        // The same bytes one at a time: no read is empty.
        std::deque<Bytes> reads;
        // The reply becomes 121 reads of one byte, so the hello, the headers and the payloads are
        // all split at every possible place.
        for (std::uint8_t b : reply("0003 616263  170303 0000  170303 0001 64"))
            reads.push_back({b});
        auto [s, lower] = over_script("h", std::move(reads));
        Bytes buf(64);
        std::string got;
        while (got.size() < 4) {
            auto n = run_task(io, s->read(buf));
            ASSERT_TRUE(n) << n.error().message;
            // A result of 0 would look like the end of the stream, so a read has to continue until
            // it has payload, even while it receives only framing.
            ASSERT_GT(*n, 0u);
            got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, "abcd");
    }
    {
        // This is 5 bytes short of the part that is skipped. The error text differs from that of
        // an end after the hello, which tells a caller how far the server got.
        auto [s, lower] = over_script("h", {Bytes(100, 0xEE)});
        Bytes buf(64);
        auto n = run_task(io, s->read(buf));
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().kind, ErrorKind::UnexpectedEof);
        EXPECT_EQ(n.error().message, "obfs tls server hello eof");
    }
}

// A host that leaves the hello no room for a byte of payload is refused when the outbound is
// built, not found out at the first write of every session.
TEST(ObfsTls, AHostThatFillsTheHelloIsRefusedAtLoad) {
    // Of 16384 bytes, 217 are fixed, which leaves 16167 for host and payload. A host of 16166
    // still allows one payload byte, and one of 16167 allows none. 70000 also exceeds what a
    // 16-bit length can hold.
    for (std::size_t len : {std::size_t{16166}, std::size_t{16167}, std::size_t{70000}}) {
        config::settings::InternalObfsOutboundSettings s;
        s.set_method("tls");
        s.set_host(std::string(len, 'h'));
        auto r = build_outbound(config::InternalOutbound{"o", "obfs", config::encode_settings(s)},
                                nullptr);
        if (len == 16166) {
            EXPECT_TRUE(r) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r) << len;
        // The message gives both the actual length and the limit, so the setting can be corrected
        // from the error alone.
        EXPECT_EQ(r.error().message, "invalid [o] outbound settings: obfs tls host of " +
                                         std::to_string(len) +
                                         " bytes is too long (at most 16166)");
    }
}

}  // namespace
}  // namespace vintrel::proxy::obfs
