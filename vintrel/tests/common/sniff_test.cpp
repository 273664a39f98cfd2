/*
 * Checks how a server name is taken from the first bytes of a connection and that looking at them
 * loses nothing. The parser tests feed byte buffers straight to parse_client_hello, which answers
 * with a name, a request for more bytes or a stop. The stream tests wrap a scripted or gated inner
 * stream in a SniffingStream, call sniff_domain first and then read through the same object,
 * expecting the sniffed bytes ahead of later ones. Failures, deadlines and late reads are covered
 * too, and the last test covers writing.
 */
#include "common/sniff.h"

#include "app/fakes.h"
#include "common/tls_hello.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <random>

namespace vintrel::common {
namespace {

namespace asio = boost::asio;
using testing::bytes_of;
using testing::GatedStream;
using testing::run_task;
using testing::ScriptedStream;
using Kind = ClientHelloParse::Kind;
using testing::build_hello;
using testing::real_client_hello;

TEST(ClientHelloParse, RealClientHelloAndItsPrefixes) {
    auto hello = real_client_hello("origin.test");
    auto r = parse_client_hello(hello);
    ASSERT_EQ(r.kind, Kind::Name);
    EXPECT_EQ(r.name, "origin.test");
    // Every strict prefix only asks for more.
    for (std::size_t n = 0; n < hello.size(); ++n)
        EXPECT_EQ(parse_client_hello(ConstByteSpan(hello).first(n)).kind, Kind::More) << n;
    // Bytes after the record change nothing.
    hello.insert(hello.end(), {0x17, 0x03, 0x03});
    EXPECT_EQ(parse_client_hello(hello).name, "origin.test");
    EXPECT_EQ(parse_client_hello(real_client_hello("")).kind, Kind::More);
}

TEST(ClientHelloParse, Shapes) {
    struct Case {
        const char* what;
        Bytes in;
        Kind kind;
        std::string name;
    };
    // The first byte is the TLS record type: 0x16 is a handshake, 0x17 application data. The
    // second is the major version, 3 in TLS records.
    auto not_handshake = build_hello({});
    not_handshake[0] = 0x17;
    auto not_tls = build_hello({});
    not_tls[1] = 0x02;
    // The header announces 41 bytes and all 41 follow, so the record is complete and the answer is
    // still More.
    auto short_record = Bytes{0x16, 0x03, 0x01, 0x00, 41};
    short_record.insert(short_record.end(), 41, 0);
    // More does not always mean truncated input: a whole hello without server_name gives it as
    // well. In the bad UTF-8 case the byte 0xFF turns into the three bytes of U+FFFD, so a 3-byte
    // name comes back as 5 bytes.
    const std::vector<Case> cases = {
        {"plain", build_hello({}), Kind::Name, "example.com"},
        {"sni first", build_hello({.other_extension_first = false}), Kind::Name, "example.com"},
        {"no session id", build_hello({.session_id_len = 0}), Kind::Name, "example.com"},
        {"record not a handshake", not_handshake, Kind::Stop, ""},
        {"second byte 2", not_tls, Kind::Stop, ""},
        {"record below 42", short_record, Kind::More, ""},
        {"session id of 33", build_hello({.session_id_len = 33}), Kind::More, ""},
        {"no server_name", build_hello({.with_sni = false}), Kind::More, ""},
        {"name type 1", build_hello({.name_type = 1}), Kind::Stop, ""},
        {"empty name", build_hello({.name = {}}), Kind::Name, ""},
        {"bad utf-8", build_hello({.name = {'a', 0xFF, 'b'}}), Kind::Name,
         "a\xEF\xBF\xBD"
         "b"},
        {"ip literal", build_hello({.name = bytes_of("10.0.0.1")}), Kind::Name, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        auto r = parse_client_hello(c.in);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.name, c.name) << c.what;
    }
}

// The parser reads untrusted bytes: mutated and truncated hellos must never read out of bounds
// (the sanitizers watch) and a found name always lies inside the input.
TEST(ClientHelloParse, MutatedInputStaysInBounds) {
    // The fixed seed repeats the same mutations on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    const std::vector<Bytes> seeds = {real_client_hello("origin.test"), build_hello({}),
                                      build_hello({.other_extension_first = false})};
    for (int i = 0; i < 20000; ++i) {
        Bytes b = seeds[static_cast<std::size_t>(i) % seeds.size()];
        int flips = 1 + static_cast<int>(rng() % 6);
        // Flips come before the truncation below, while b is certainly not empty; a modulo by a
        // size of zero would be undefined.
        for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        // The + 1 lets the new length be anything from 0 to the full size, so empty input is tried
        // too.
        if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
        // Exact-size heap copy so that any overread is caught.
        auto heap = std::make_unique<std::uint8_t[]>(b.size());
        std::copy(b.begin(), b.end(), heap.get());
        auto r = parse_client_hello(ConstByteSpan(heap.get(), b.size()));
        if (r.kind == Kind::Name) {
            // The name can be longer than its source bytes, since one invalid byte may become a
            // three-byte replacement character; hence the factor of 3.
            EXPECT_LE(r.name.size(), 3 * b.size());
        }
    }
}

TEST(SniffingStream, WholeHelloInOneReadThenTheSameBytesFirst) {
    asio::io_context io;
    auto hello = real_client_hello("origin.test");
    auto inner = std::make_unique<ScriptedStream>(std::vector<Bytes>{hello, bytes_of("after")});
    // The stream takes ownership of inner, so this pointer is kept for inspection and is valid
    // only while s lives.
    auto* raw = inner.get();
    SniffingStream s(std::move(inner));
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // a name was found.
    auto name = run_task(io, s.sniff_domain());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "origin.test");
    EXPECT_EQ(raw->read_sizes.size(), 1u);
    EXPECT_EQ(raw->read_sizes[0], 2048u);

    // A small read gets exactly its free space; buffered and fresh bytes are never mixed.
    std::uint8_t small[10];
    auto n = run_task(io, s.read(ByteSpan(small, 10)));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    EXPECT_TRUE(std::equal(small, small + 10, hello.begin()));
    Bytes big(4096);
    n = run_task(io, s.read(big));
    // There is room for 4096 bytes, yet the read ends with the rest of the hello; "after" has to
    // wait for the next call.
    ASSERT_EQ(*n, hello.size() - 10);
    EXPECT_TRUE(
        std::equal(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*n), hello.begin() + 10));
    n = run_task(io, s.read(big));
    EXPECT_EQ(testing::text_of(ConstByteSpan(big).first(*n)), "after");
}

// Sniffing gives up after two reads. Cut at byte 20, the hello is complete by the second read; cut
// at 20 and 40, the second read still leaves it short, so no name is found and the third piece
// stays in the inner stream.
TEST(SniffingStream, TwoPiecesGiveTheNameThreeDoNot) {
    asio::io_context io;
    auto hello = build_hello({});
    Bytes a(hello.begin(), hello.begin() + 20), b(hello.begin() + 20, hello.end());
    {
        SniffingStream s(std::make_unique<ScriptedStream>(std::vector<Bytes>{a, b}));
        auto name = run_task(io, s.sniff_domain());
        ASSERT_TRUE(name && *name);
        EXPECT_EQ(**name, "example.com");
    }
    Bytes c(hello.begin() + 40, hello.end());
    // Safe to reuse b here: the first stream was built from copies of the pieces.
    b.assign(hello.begin() + 20, hello.begin() + 40);
    auto inner = std::make_unique<ScriptedStream>(std::vector<Bytes>{a, b, c});
    auto* raw = inner.get();
    SniffingStream s(std::move(inner));
    auto name = run_task(io, s.sniff_domain());
    ASSERT_TRUE(name);
    EXPECT_FALSE(*name);
    EXPECT_EQ(raw->read_sizes.size(), 2u);
    // Two buffered pieces and one unread piece must join up into the original hello.
    auto all = run_task(io, testing::read_all(s));
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, hello);
}

// A first byte of 'G' gives Stop, which ends sniffing without the second read that More would
// allow. That is a success with no name, whereas a failed read is returned as an error with its
// kind intact.
TEST(SniffingStream, NotTlsStopsAfterOneReadAndReadErrorsPassThrough) {
    asio::io_context io;
    auto inner =
        std::make_unique<ScriptedStream>(std::vector<Bytes>{bytes_of("GET / HTTP/1.1\r\n")});
    auto* raw = inner.get();
    SniffingStream s(std::move(inner));
    auto name = run_task(io, s.sniff_domain());
    ASSERT_TRUE(name);
    EXPECT_FALSE(*name);
    EXPECT_EQ(raw->read_sizes.size(), 1u);

    auto failing = std::make_unique<ScriptedStream>();
    failing->read_error = IoError(ErrorKind::ConnectionReset, "reset");
    SniffingStream f(std::move(failing));
    auto err = run_task(io, f.sniff_domain());
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, ErrorKind::ConnectionReset);
}

TEST(SniffingStream, SilentClientCostsOneDeadlineAndOneRead) {
    asio::io_context io;
    auto inner = std::make_unique<GatedStream>(io.get_executor());
    auto* raw = inner.get();
    SniffingStream s(std::move(inner));
    auto t0 = std::chrono::steady_clock::now();
    auto name = run_task(io, s.sniff_domain());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(name);
    EXPECT_FALSE(*name);
    // Running out of time must end the sniff, not start a second read.
    EXPECT_EQ(raw->reads, 1);
    // The lower bound proves that the sniff really waited for the client; the upper one is loose
    // so that a slow machine still passes.
    EXPECT_GE(took, std::chrono::milliseconds(95));
    EXPECT_LT(took, std::chrono::seconds(3));
    // The abandoned read lost nothing: what the client sends later is read normally.
    raw->push("late");
    // Gives read_all an end to stop at once "late" has been delivered.
    raw->close();
    auto all = run_task(io, testing::read_all(s));
    ASSERT_TRUE(all);
    EXPECT_EQ(testing::text_of(*all), "late");
}

// A read that ignores the deadline's cancellation and completes after it: its bytes must come
// first on the next read rather than vanish.
class LateStream : public testing::ScriptedStream {
public:
    using ScriptedStream::ScriptedStream;
    Task<Result<std::size_t>> read(ByteSpan buf) override {
        if (!delayed_) {
            // Set before the first suspension, so later reads go straight to the scripted data.
            delayed_ = true;
            // The filter turns every cancellation request into none, so the timer below runs its
            // full 250 ms even after the sniff's deadline has asked the read to stop.
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(250));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return co_await ScriptedStream::read(buf);
    }

private:
    bool delayed_ = false;
};

// The whole hello arrives, but too late to yield a name. Were the late read's result dropped,
// read_all would return just "tail".
TEST(SniffingStream, ReadCompletingAfterItsDeadlineKeepsItsBytes) {
    asio::io_context io;
    auto hello = build_hello({});
    SniffingStream s(std::make_unique<LateStream>(std::vector<Bytes>{hello, bytes_of("tail")}));
    auto name = run_task(io, s.sniff_domain());
    ASSERT_TRUE(name);
    EXPECT_FALSE(*name);  // the deadline came first
    auto all = run_task(io, testing::read_all(s));
    ASSERT_TRUE(all);
    Bytes want = hello;
    want.insert(want.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(*all, want);
}

TEST(SniffingStream, VectoredWriteSendsTheFirstNonEmptyBuffer) {
    asio::io_context io;
    auto inner = std::make_unique<ScriptedStream>();
    auto* raw = inner.get();
    SniffingStream s(std::move(inner));
    Bytes b1 = bytes_of("two"), b2 = bytes_of("three");
    // The leading empty span must be skipped, as writing it would report 0 bytes and look like no
    // progress. The call reports 3, the length of "two", and leaves "three" for the caller to send
    // again.
    std::vector<ConstByteSpan> bufs{ConstByteSpan(), ConstByteSpan(b1), ConstByteSpan(b2)};
    auto n = run_task(io, s.write_vectored(bufs));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(testing::text_of(raw->written), "two");
    EXPECT_FALSE(s.is_write_vectored());
}

}  // namespace
}  // namespace vintrel::common
