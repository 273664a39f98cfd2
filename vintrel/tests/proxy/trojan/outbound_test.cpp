/*
 * Checks the client side of the Trojan protocol byte by byte: the key, the request head, and the
 * stream and datagram handlers built on them. The stream handler takes a transport and perhaps an
 * inbound client, sends the head with whatever the client supplied early, and hands the same
 * transport back. The datagram handler wraps a stream, holds the head until the first send, and
 * afterwards frames each datagram in both directions. Scripted streams play the node and record
 * the output. The layout tests compare against literal bytes, so later tests can build their
 * expectations with the helpers.
 */
#include "proxy/trojan/outbound.h"

#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace vintrel::proxy::trojan {
namespace {

namespace asio = boost::asio;
using test::bytes;
using test::ScriptedStream;

constexpr const char* kEmptyKey = "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";

Session session_to(const std::string& host, std::uint16_t port) {
    Session s = new_default_session();
    s.destination = *socks_addr_from_host_port(host, port);
    return s;
}

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A ScriptedStream the test can still inspect after the handler took ownership of it.
struct Recorded {
    ScriptedStream* raw;
    ProxyStreamPtr owned;
    explicit Recorded(std::deque<Bytes> reads = {}) {
        auto s = std::make_unique<ScriptedStream>(std::move(reads));
        // The pointer has to be taken before the move, since `s` is null afterwards.
        raw = s.get();
        owned = std::move(s);
    }
};

// A client stream whose read ignores cancellation and delivers its bytes only after `delay`:
// the race against the 10 ms wait is lost by the read, yet its bytes were already taken.
class LateStream final : public ProxyStream {
public:
    LateStream(Bytes data, std::chrono::milliseconds delay)
        : data_(std::move(data)), delay_(delay) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override {
        asio::steady_timer t(co_await asio::this_coro::executor, delay_);
        // Binding an empty cancellation slot cuts the timer off from the coroutine's own slot.
        // Without it, a cancelled read would end early and the late bytes would never be
        // delivered.
        co_await t.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        const std::size_t n = std::min(buf.size(), data_.size());
        std::copy_n(data_.begin(), n, buf.begin());
        // The bytes leave the stream here, so a caller that discards the result of a read it had
        // given up on would lose them for good.
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    Task<Result<std::size_t>> write(ConstByteSpan b) override { co_return b.size(); }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }

private:
    Bytes data_;
    std::chrono::milliseconds delay_;
};

class TrojanTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    // The port is 0x101BB, or 65979, which does not fit 16 bits. Dropping the high bits leaves
    // 0x01BB, which is 443, the port the address test expects. The server must be declared before
    // the two handlers, because members are initialised in declaration order and both handlers are
    // built from it.
    TrojanServer server = TrojanServer::from_settings("node.test", 0x1'01BB, "secret");
    TrojanOutboundStreamHandler stream_handler{server};
    TrojanOutboundDatagramHandler datagram_handler{server};

    // Takes the key from the fixture's server and the target from the session, so an expected head
    // differs between tests only in the command and destination.
    Bytes head(std::uint8_t cmd, const Session& s) {
        return trojan_request_head(server.key, cmd, s.destination);
    }
};

TEST(TrojanKey, Sha224HexOfThePassword) {
    EXPECT_EQ(trojan_password_key(""), kEmptyKey);
    EXPECT_EQ(trojan_password_key("password"),
              "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
    // The key is 28 digest bytes in hexadecimal, so it has 56 digits however long the password is.
    for (std::size_t len : {1u, 56u, 57u, 1000u})
        EXPECT_EQ(trojan_password_key(std::string(len, 'x')).size(), 56u);
}

TEST(TrojanHead, LayoutForEachAddressType) {
    auto key = trojan_password_key("");
    auto domain =
        trojan_request_head(key, kCommandConnect, *socks_addr_from_host_port("example.com", 80));
    // The domain form has type 3, one length byte (0x0b for the 11 letters of "example.com"), the
    // name, then the port high byte first: 80 is 0x00, 0x50. The literal is split after \x0b
    // because the "e" that follows is a hexadecimal digit and would be read as part of the escape.
    EXPECT_EQ(domain, concat({bytes(key),
                              bytes("\r\n\x01\x03\x0b"
                                    "example.com"),
                              Bytes{0x00, 0x50}, bytes("\r\n")}));
    auto v4 =
        trojan_request_head(key, kCommandUdpAssociate, *socks_addr_from_host_port("1.2.3.4", 53));
    // The IPv4 form has type 1 and four address bytes with no length byte, and the command here is
    // 3, for a UDP association.
    EXPECT_EQ(v4,
              concat({bytes(key), Bytes{'\r', '\n', 0x03, 0x01, 1, 2, 3, 4, 0, 53, '\r', '\n'}}));
    auto v6 = trojan_request_head(key, kCommandConnect, *socks_addr_from_host_port("::1", 443));
    // The terms are key, separator, command, address and closing separator. The 19 is one type
    // byte, 16 address bytes and two port bytes, for a total of 80.
    EXPECT_EQ(v6.size(), 56u + 2 + 1 + 19 + 2);
    EXPECT_EQ(v6[59], 0x04);
}

// The node is reached over TCP for datagrams too, since they travel inside a stream. Both handlers
// must therefore name the same address.
TEST_F(TrojanTest, ConnectAddressNamesTheNodeWithThePortCut) {
    EXPECT_EQ(stream_handler.connect_address(),
              ConnectAddress::server(Network::Tcp, "node.test", 443));
    EXPECT_EQ(datagram_handler.connect_address(),
              ConnectAddress::server(Network::Tcp, "node.test", 443));
    EXPECT_EQ(datagram_handler.transport_kind(), DatagramTransportKind::OverStream);
}

TEST_F(TrojanTest, InitialPayloadJoinsTheHeadInOneWrite) {
    const Session s = session_to("origin.test", 8080);
    const Bytes big(3000, 'B');
    struct Case {
        const char* name;
        // A factory and not a stream, so each client is created only when its case runs, and a
        // case can use the fixture's context.
        std::function<ProxyStreamPtr()> client;  // null: no inbound stream
        Bytes expected_payload;
        // What the handler must leave unread: of 3000 bytes sent it takes at most 2048 along with
        // the head, so 952 remain for the caller.
        std::size_t left_for_relay;
    } cases[] = {
        {"no inbound", nullptr, {}, 0},
        {"client sent a little",
         [] { return std::make_unique<ScriptedStream>(std::deque<Bytes>{bytes("GET /")}); },
         bytes("GET /"), 0},
        {"client sent more than 2048",
         [&] { return std::make_unique<ScriptedStream>(std::deque<Bytes>{big}); }, Bytes(2048, 'B'),
         952},
        {"client closed first",
         [] { return std::make_unique<ScriptedStream>(std::deque<Bytes>{}); },
         {},
         0},
        {"client is silent",
         [this] { return test::make_memory_pipe(ctx.get_executor(), 16).first; },
         {},
         0},
        {"bytes arrive as the wait ends",
         [] { return std::make_unique<LateStream>(bytes("late"), std::chrono::milliseconds(40)); },
         bytes("late"), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded transport;
        // The silent client's other end must stay open while the handler waits.
        ProxyStreamPtr client = c.client ? c.client() : nullptr;
        // The client is lent as a plain pointer and stays owned here, which is what allows reading
        // the remainder from it afterwards. The transport is given away.
        auto r =
            test::run_task(ctx, stream_handler.handle(s, client.get(), std::move(transport.owned)));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->get(), transport.raw) << "the transport itself is the session's stream";
        // The full output is compared, so a payload that is missing, repeated or placed before the
        // head fails. Converting to text makes a mismatch readable.
        EXPECT_EQ(text(transport.raw->written()),
                  text(concat({head(kCommandConnect, s), c.expected_payload})));
        // Only a minimum is required. A head left in a buffering transport would keep the node
        // waiting, so at least one flush must follow it.
        EXPECT_GE(transport.raw->flushes(), 1);
        if (c.left_for_relay) {
            Bytes rest(4096);
            // The 4096-byte buffer is larger than the remainder, so taking too little of the
            // client's data would show up here as a count above 952.
            auto n = test::run_task(ctx, client->read(rest));
            EXPECT_EQ(n.value_or(0), c.left_for_relay);
        }
    }
}

TEST_F(TrojanTest, StreamHandleErrors) {
    const Session s = session_to("origin.test", 80);
    auto none = test::run_task(ctx, stream_handler.handle(s, nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::Other);
    EXPECT_EQ(none.error().message, "invalid input");

    // This client fails on its first read. Unlike a client that merely closed, which still gets
    // its head sent, a read error ends the handshake and its message is passed on.
    ScriptedStream failing({}, SIZE_MAX, IoError(ErrorKind::ConnectionReset, "reset by client"));
    Recorded transport;
    auto r = test::run_task(ctx, stream_handler.handle(s, &failing, std::move(transport.owned)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "reset by client");

    // The transport accepts 0 bytes per write. Writing in a loop until all is sent would never
    // finish, so no progress has to become an error.
    auto zero = std::make_unique<ScriptedStream>(std::deque<Bytes>{}, 0);
    auto z = test::run_task(ctx, stream_handler.handle(s, nullptr, std::move(zero)));
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().kind, ErrorKind::WriteZero);
}

TEST_F(TrojanTest, DatagramHandleTakesOnlyAStream) {
    const Session s = session_to("8.8.8.8", 53);
    // Variant 0 passes no transport at all, 1 a datagram transport, and 2 a stream transport whose
    // pointer is null. Having the right kind is not enough; the stream must exist.
    for (int variant = 0; variant < 3; ++variant) {
        std::optional<OutboundTransport> t;
        if (variant == 1) t.emplace(OutboundDatagramPtr{});
        if (variant == 2) t.emplace(ProxyStreamPtr{});
        auto r = test::run_task(ctx, datagram_handler.handle(s, std::move(t)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid input");
    }
}

// The head names the session's destination and leaves once, while each frame names its own target.
// The second send therefore adds a frame and no head.
TEST_F(TrojanTest, HeadLeavesOnceWithTheFirstDatagram) {
    const Session s = session_to("8.8.8.8", 53);
    Recorded transport;
    auto d = test::run_task(
        ctx, datagram_handler.handle(s, OutboundTransport(std::move(transport.owned))));
    ASSERT_TRUE(d);
    auto [recv, send] = (*d)->split();
    EXPECT_TRUE(transport.raw->written().empty()) << "nothing is written before the first datagram";
    const SocksAddr dns = *socks_addr_from_host_port("8.8.8.8", 53);
    const SocksAddr named = *socks_addr_from_host_port("dns.test", 5353);
    EXPECT_EQ(test::run_task(ctx, send->send_to(bytes("q1"), dns)).value_or(0), 2u);
    const Bytes first = concat({head(kCommandUdpAssociate, s),
                                Bytes{1, 8, 8, 8, 8, 0, 53, 0, 2, '\r', '\n'}, bytes("q1")});
    EXPECT_EQ(transport.raw->written(), first);
    EXPECT_EQ(test::run_task(ctx, send->send_to(bytes("query2"), named)).value_or(0), 6u);
    // A name is sent unresolved, as type 3 with length 8. Port 5353 is 0x14, 0xE9. The expected
    // value repeats `first` because written() accumulates over the whole stream.
    EXPECT_EQ(transport.raw->written(),
              concat({first, Bytes{3, 8}, bytes("dns.test"), Bytes{0x14, 0xE9, 0, 6, '\r', '\n'},
                      bytes("query2")}));

    // Too large to frame: refused, nothing written.
    const std::size_t before = transport.raw->written().size();
    // The length field has two bytes, so 65535 is the largest payload it can describe and 65536
    // must be refused before anything is written. A partly written frame would leave the node out
    // of step with everything after it. The send of 65535 below shows that the stream is still
    // usable.
    auto big = test::run_task(ctx, send->send_to(Bytes(65536, 0), dns));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(transport.raw->written().size(), before);
    EXPECT_EQ(test::run_task(ctx, send->send_to(Bytes(65535, 0), dns)).value_or(0), 65535u);

    // Closing the sending half must reach the stream underneath, so that the node learns no more
    // datagrams will come.
    EXPECT_TRUE(test::run_task(ctx, send->close()));
    EXPECT_TRUE(transport.raw->is_shut_down());
}

Bytes frame(const std::string& host, std::uint16_t port, const Bytes& payload) {
    Bytes out;
    EXPECT_TRUE(append_udp_frame(out, *socks_addr_from_host_port(host, port), payload));
    return out;
}

TEST_F(TrojanTest, ReceivedFramesAndTheirReportedSource) {
    const Bytes frames = concat({frame("9.9.9.9", 53, bytes("answer")), frame("9.9.9.9", 53, {}),
                                 frame("other.test", 7, bytes("x"))});
    // The destination decides which source is reported. For an IP destination it is the address in
    // each frame; for a domain it is the session's own name and port, even for the frame from
    // other.test:7.
    for (const char* dest : {"8.8.8.8", "dns.test"}) {
        SCOPED_TRACE(dest);
        // The frames arrive cut into odd pieces.
        std::deque<Bytes> pieces;
        // With pieces of 5 bytes, the first cut falls between the address and the port of the
        // first frame and the second between the two separator bytes. A reader that expects a
        // field to arrive whole would fail.
        for (std::size_t i = 0; i < frames.size(); i += 5)
            pieces.emplace_back(
                frames.begin() + static_cast<std::ptrdiff_t>(i),
                frames.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5, frames.size())));
        auto s = session_to(dest, 53);
        auto d = test::run_task(
            ctx, datagram_handler.handle(
                     s, OutboundTransport(std::make_unique<ScriptedStream>(std::move(pieces)))));
        ASSERT_TRUE(d);
        auto [recv, send] = (*d)->split();
        Bytes buf(1500);
        const bool domain = s.destination.is_domain();
        // An ASSERT in here leaves only the lambda, so the test goes on with the next check after
        // a failed receive.
        auto expect = [&](std::size_t len, const std::string& from) {
            auto r = test::run_task(ctx, recv->recv_from(buf));
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->first, len);
            EXPECT_EQ(format_socks_addr(r->second), domain ? "dns.test:53" : from);
        };
        expect(6, "9.9.9.9:53");
        EXPECT_EQ(text(Bytes(buf.begin(), buf.begin() + 6)), "answer");
        // The empty frame must come out as a datagram of length 0, with its source, and not be
        // skipped or taken for the end.
        expect(0, "9.9.9.9:53");
        expect(1, "other.test:7");
        // The stream ends exactly between two frames, and even that is reported as an error, since
        // a count of 0 already means an empty datagram.
        auto end = test::run_task(ctx, recv->recv_from(buf));
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
    }
}

TEST_F(TrojanTest, OversizedFramesAreDroppedAndReadingGoesOn) {
    // One reply too large for the buffer costs that reply only: the frames behind it still come,
    // also when the large one arrives in pieces. Only the end of the stream ends the session.
    const Bytes frames =
        concat({frame("1.1.1.1", 53, Bytes(100, 'L')), frame("1.1.1.1", 53, Bytes(11, 'M')),
                frame("1.1.1.1", 53, bytes("next"))});
    std::deque<Bytes> pieces;
    // The frames take 111, 22 and 15 bytes, so the first one alone spans 16 pieces. Its payload
    // has to be discarded over many reads before the next header can be found.
    for (std::size_t i = 0; i < frames.size(); i += 7)
        pieces.emplace_back(
            frames.begin() + static_cast<std::ptrdiff_t>(i),
            frames.begin() + static_cast<std::ptrdiff_t>(std::min(i + 7, frames.size())));
    auto d = test::run_task(
        ctx, datagram_handler.handle(
                 session_to("1.1.1.1", 53),
                 OutboundTransport(std::make_unique<ScriptedStream>(std::move(pieces)))));
    ASSERT_TRUE(d);
    auto [recv, send] = (*d)->split();
    // Ten bytes make the 11-byte payload too large by just one, which tests the limit itself. A
    // single receive then skips both large frames and returns the third.
    Bytes small(10);
    auto next = test::run_task(ctx, recv->recv_from(small));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->first, 4u);
    EXPECT_EQ(text(Bytes(small.begin(), small.begin() + 4)), "next");
    auto end = test::run_task(ctx, recv->recv_from(small));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
}

TEST_F(TrojanTest, MalformedFrames) {
    // The first two cases hold a value that cannot be accepted and fail as Other. The last two are
    // correct as far as they go and fail as UnexpectedEof: one has a single byte of the two-byte
    // length, the other announces 9 payload bytes and brings 1.
    struct Case {
        const char* name;
        Bytes wire;
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {"bad address type", Bytes{9, 1, 2, 3}, ErrorKind::Other, "invalid address type"},
        {"bad domain", Bytes{3, 2, 0xFF, 0xFE, 0, 53, 0, 1, '\r', '\n', 'x'}, ErrorKind::Other,
         "invalid domain"},
        {"end inside the length", Bytes{1, 1, 1, 1, 1, 0, 53, 0}, ErrorKind::UnexpectedEof,
         "early eof"},
        {"end inside the payload", Bytes{1, 1, 1, 1, 1, 0, 53, 0, 9, '\r', '\n', 'a'},
         ErrorKind::UnexpectedEof, "early eof"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the session succeeds in every case, because nothing is read from the stream
        // until the first receive. That is why the error is expected from recv_from and not from
        // handle.
        auto d = test::run_task(
            ctx,
            datagram_handler.handle(
                session_to("1.1.1.1", 53),
                OutboundTransport(std::make_unique<ScriptedStream>(std::deque<Bytes>{c.wire}))));
        ASSERT_TRUE(d);
        auto [recv, send] = (*d)->split();
        Bytes buf(64);
        auto r = test::run_task(ctx, recv->recv_from(buf));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace vintrel::proxy::trojan
