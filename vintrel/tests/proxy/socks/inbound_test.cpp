/*
 * Drives the server side of SOCKS5: the handshake on a control stream, the table of UDP
 * associations, and the datagram halves that consult it. Handshake tests feed client bytes to
 * socks5_accept and compare the exact answer. A CONNECT yields a stream with its session, while a
 * UDP ASSOCIATE enters the client's IP in the table until its control connection ends. The relay
 * tests open a table entry directly, wrap a scripted datagram in the handler, and check who gets
 * through and how headers are removed and added.
 */
#include "proxy/socks/inbound/datagram.h"
#include "proxy/socks/inbound/stream.h"

#include "proxy/socks/fakes.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace vintrel;
using namespace vintrel::proxy;
using namespace vintrel::proxy::socks::inbound;
using vintrel::test::hex;

namespace {

// The source IP is the one an association is filed under, and the local address is what the UDP
// ASSOCIATE reply reports. The tests below depend on both values.
Session control_session() {
    Session s = new_default_session();
    s.source = test::sa("127.0.0.5:40000");
    s.local_addr = test::sa("127.0.0.1:1080");
    s.inbound_tag = "socks";
    return s;
}

struct HandshakeCase {
    const char* name;
    const char* client;   // everything the client sends
    const char* written;  // exactly what the server answers
};

class SocksInboundHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(SocksInboundHandshake, AcceptsAndAnswersExactly) {
    const auto& c = GetParam();
    boost::asio::io_context ctx;
    // The greeting and the request arrive as one chunk, so the handshake has to find the boundary
    // between them itself.
    auto scripted = std::make_unique<test::ScriptedStream>(std::deque<Bytes>{hex(c.client)});
    auto result = test::run_task(
        ctx, socks5_accept(control_session(), std::move(scripted), AssociationTable::create()));
    ASSERT_TRUE(result) << result.error().message;
    auto* item = std::get_if<InboundStreamItem>(&*result);
    ASSERT_NE(item, nullptr);
    // The cast relies on the handshake returning the very stream it was given, not a wrapper
    // around it.
    EXPECT_EQ(static_cast<test::ScriptedStream*>(item->stream.get())->written(), hex(c.written));
    EXPECT_EQ(item->session.destination, SocksAddr(test::sa("127.0.0.1:80")));
}

// The written bytes of a failed handshake are checked through a stream that outlives the call.
TEST(SocksInboundHandshakeWrites, FailuresWriteOnlyWhatTheProtocolSays) {
    struct Case {
        const char* client;
        const char* written;
        // Null where the input simply ends early. Only the error kind is compared then.
        const char* error;  // null: the reader's own text
        ErrorKind kind = ErrorKind::Other;
    };
    // The written column shows how far each exchange got. A bad greeting version or an empty
    // method list gets no answer, and a greeting without method 0 gets 05 FF. Once 05 00 has been
    // sent, a bad request adds no further bytes. The last row announces two methods and supplies
    // none.
    const Case cases[] = {
        {"04 01 00", "", "unknown socks version 4"},
        {"05 00", "", "no socks5 authentication method specified"},
        {"05 01 02", "05 FF", "unsupported socks5 authentication methods"},
        {"05 01 00 05 02 00", "05 00", "unsupported socks5 cmd 2"},
        {"05 01 00 04 01 00", "05 00", "unknown socks version 4"},
        {"05 01 00 05 01 01", "05 00", "non-zero socks5 reserved field"},
        {"05 01 00 05 01 00 02", "05 00", "invalid address type"},
        {"05 01 00 05 01 00 01 7F 00", "05 00", nullptr, ErrorKind::UnexpectedEof},
        {"05 02", "", nullptr, ErrorKind::UnexpectedEof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        boost::asio::io_context ctx;
        auto [server, client] = test::make_memory_pipe(ctx.get_executor(), 1024);
        auto table = AssociationTable::create();
        // A lambda coroutine's captures live in the lambda object and not in the coroutine frame,
        // so body must stay alive until run_task returns. It is mutable because the server end is
        // moved out of it.
        auto body =
            [&, srv = std::move(server),
             cl = std::move(client)]() mutable -> Task<std::pair<Result<InboundTransport>, Bytes>> {
            co_await write_all(*cl, hex(c.client));
            // Shutting down the sending side first lets a truncated request meet the end of the
            // stream instead of waiting for more bytes.
            co_await cl->shutdown();
            auto r = co_await socks5_accept(control_session(), std::move(srv), table);
            Bytes got;
            std::uint8_t buf[64];
            for (;;) {  // the failed handshake dropped its end, so this ends
                // A read error and a zero-length read both count as the end, and what was
                // collected up to then is still compared.
                auto n = co_await cl->read(buf);
                if (!n || *n == 0) break;
                got.insert(got.end(), buf, buf + *n);
            }
            co_return std::pair{std::move(r), std::move(got)};
        };
        auto [r, written] = test::run_task(ctx, body());
        ASSERT_FALSE(r);
        if (c.error) {
            EXPECT_EQ(r.error().message, c.error);
        }
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(written, hex(c.written));
    }
}

// The second case lists method 2 before method 0 and still gets 05 00, so the server searches the
// whole list and doesn't judge by its first entry. The name becomes part of the test name, so it
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocksInboundHandshake,
    ::testing::Values(HandshakeCase{"one_method", "05 01 00 05 01 00 01 7F 00 00 01 00 50",
                                    "05 00 05 00 00 01 00 00 00 00 00 00"},
                      HandshakeCase{"none_offered_second",
                                    "05 02 02 00 05 01 00 01 7F 00 00 01 00 50",
                                    "05 00 05 00 00 01 00 00 00 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocksInboundConnect, DomainDestinationAndEarlyBytesStayForTheRelay) {
    boost::asio::io_context ctx;
    Bytes req = hex("05 01 00 05 01 00 03 0B");
    for (char ch : std::string("example.com")) req.push_back(static_cast<std::uint8_t>(ch));
    req.push_back(0x01);
    req.push_back(0xBB);
    // The client doesn't wait for the reply before sending "GET /". The handshake must stop
    // reading right after the port 01 BB, or the relay would lose the start of the request.
    auto script = std::make_unique<test::ScriptedStream>(
        std::deque<Bytes>{test::concat(req, test::bytes("GET /"))});
    auto r = test::run_task(
        ctx, socks5_accept(control_session(), std::move(script), AssociationTable::create()));
    ASSERT_TRUE(r) << r.error().message;
    auto& item = std::get<InboundStreamItem>(*r);
    ASSERT_TRUE(item.session.destination.is_domain());
    EXPECT_EQ(item.session.destination.domain().host, "example.com");
    EXPECT_EQ(item.session.destination.port(), 443);
    EXPECT_EQ(item.session.inbound_tag, "socks");
    std::uint8_t buf[16];
    auto n = test::run_task(ctx, item.stream->read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "GET /");
}

TEST(SocksInboundAssociate, RepliesLocalAddressAndLastsAsLongAsTheControlConnection) {
    boost::asio::io_context ctx;
    auto [server, client] = test::make_memory_pipe(ctx.get_executor(), 1024);
    auto table = AssociationTable::create();
    const auto ip = [](const char* t) { return boost::asio::ip::make_address(t); };
    auto body = [&, srv = std::move(server), cl = std::move(client)]() mutable -> Task<void> {
        co_await write_all(*cl, hex("05 01 00 05 03 00 01 00 00 00 00 00 00"));
        auto r = co_await socks5_accept(control_session(), std::move(srv), table);
        // The checks in this body are EXPECT_ ones because the ASSERT_ macros use a plain return,
        // which a coroutine doesn't allow.
        EXPECT_TRUE(r && std::holds_alternative<EmptyTransport>(*r));
        Bytes reply(12);
        co_await read_exact(*cl, reply);
        EXPECT_EQ(reply, hex("05 00 05 00 00 01 7F 00 00 01 04 38"));
        co_await test::yield_times(
            10);  // the association task is waiting on the control connection
        EXPECT_TRUE(table->contains(ip("127.0.0.5")));
        // The IPv4-mapped IPv6 form counts as the same client, which matters when a dual-stack
        // socket reports IPv4 senders that way.
        EXPECT_TRUE(table->contains(ip("::ffff:127.0.0.5")));
        EXPECT_FALSE(table->contains(ip("127.0.0.6")));

        cl.reset();  // the client closes its control connection
        // The association task notices the close only when it next gets to run, so this yields
        // until the entry is gone. The limit of 1000 turns a missing cleanup into a failed check
        // instead of a hang.
        for (int i = 0; i < 1000 && table->size() != 0; ++i) co_await test::yield_now();
        EXPECT_EQ(table->size(), 0u);
    };
    test::run_task(ctx, body());
}

TEST(SocksAssociationTable, CountsOverlappingAssociationsOfOneClient) {
    auto table = AssociationTable::create();
    auto ip = boost::asio::ip::make_address("192.0.2.7");
    auto a = table->open(ip);
    {
        // A second association from the same IP. Leaving the scope releases it and must not take
        // the first one's entry along.
        auto b = table->open(ip);
        EXPECT_TRUE(table->contains(ip));
    }
    EXPECT_TRUE(table->contains(ip));
    // Assigning an empty Entry releases the one held before, the same as destroying it. This was
    // the last one, so the IP is forgotten.
    a = AssociationTable::Entry{};
    EXPECT_FALSE(table->contains(ip));
}

// Each client port is tied to one association, whose end ends that port's sessions: the one whose
// request named the port, else the oldest without a port yet, and a port once tied stays.
TEST(SocksAssociationTable, TiesEachClientPortToOneAssociationWhoseEndIsSignalled) {
    auto table = AssociationTable::create();
    const auto ip = boost::asio::ip::make_address("192.0.2.7");
    const auto from = [&](std::uint16_t port) { return SocketAddr(ip, port); };
    // Only this association names a port. The two after it have none yet, and their order of
    // opening decides which is served first.
    auto named = table->open(ip, 4000);
    auto older = table->open(ip);
    auto newer = table->open(ip);
    // serve ties a port as well as looking it up, so the order of these calls is part of the test.
    // Asking for 5001 before 5000 would give 5001 to the older association.
    auto at_4000 = table->serve(from(4000));
    auto first = table->serve(from(5000));   // the oldest with no port yet
    auto second = table->serve(from(5001));  // then the newer one
    auto third = table->serve(from(5002));   // every one has a port: the newest
    ASSERT_TRUE(at_4000 && first && second && third);
    EXPECT_NE(at_4000, first);
    EXPECT_NE(first, second);
    EXPECT_EQ(third, second);
    EXPECT_EQ(table->serve(from(5000)), first) << "a tied port keeps its association";
    // A tie belongs to address and port together. Port 5000 on an IP without an association gets
    // nothing.
    EXPECT_EQ(table->serve(SocketAddr(boost::asio::ip::make_address("192.0.2.8"), 5000)), nullptr);

    // Releasing the entry ends the association, yet the pointer from serve stays valid and can
    // still be asked whether it has ended.
    older = AssociationTable::Entry{};
    EXPECT_TRUE(first->ended());
    EXPECT_FALSE(second->ended() || at_4000->ended());
    EXPECT_EQ(table->serve(from(5000)), second) << "its ports go to a remaining association";

    int ran = 0;
    auto owner = std::make_shared<int>(0);
    // The callback is registered with an owner and runs only if that owner still exists when the
    // association ends.
    second->on_end(owner, [&] { ++ran; });
    auto gone = std::make_shared<int>(0);
    second->on_end(gone, [&] { ran += 10; });
    gone.reset();  // a session that ended before its association
    // Both callbacks are registered by now. Only the one with a living owner runs, so ran becomes
    // 1 and not 11.
    newer = AssociationTable::Entry{};
    EXPECT_EQ(ran, 1);
    second->on_end(owner, [&] { ++ran; });  // after the end: at once
    EXPECT_EQ(ran, 2);
    named = AssociationTable::Entry{};
    EXPECT_TRUE(at_4000->ended());
    EXPECT_EQ(table->size(), 0u);
}

// ---- the relay's datagram halves ------------------------------------------------------------

struct RelayFixture {
    boost::asio::io_context ctx;
    std::shared_ptr<AssociationTable> table = AssociationTable::create();
    AssociationTable::Entry entry = table->open(boost::asio::ip::make_address("127.0.0.5"));
    std::shared_ptr<test::ScriptedInboundDatagram::Shared> shared;
    InboundDatagramRecvHalfPtr recv;
    InboundDatagramSendHalfPtr send;

    explicit RelayFixture(std::deque<std::pair<Bytes, SocketAddr>> incoming) {
        auto inner = std::make_unique<test::ScriptedInboundDatagram>();
        inner->shared->incoming = std::move(incoming);
        // Copied before inner is moved into the handler. Through this pointer a test can add
        // datagrams later and see what was sent.
        shared = inner->shared;
        SocksInboundDatagramHandler handler(table);
        auto t = test::run_task(ctx, handler.handle(std::move(inner)));
        auto& item = std::get<InboundDatagramItem>(*t);
        EXPECT_FALSE(item.session.has_value());
        std::tie(recv, send) = item.datagram->split();
    }

    // Receives one result. The buffer keeps its full size, so only its first len bytes belong to
    // the packet.
    std::expected<InboundDatagramPacket, DatagramRecvError> next(Bytes& buf) {
        return test::run_task(ctx, recv->recv_from(buf));
    }
};

// Every scripted datagram produces one result, in order. Bad ones come back as Warn where the kind
// is checked, and the next call goes on with the following datagram, so one bad client packet
// doesn't stop the relay.
TEST(SocksInboundRelay, StripsHeaderAndWarnsOnBadOnes) {
    const auto client = test::sa("127.0.0.5:5000");
    RelayFixture f({
        {hex("00 00 00 01 7F 00 00 01 00 35 AA BB CC"), client},
        {hex("00 00"), client},
        {hex("00 00 00 01 7F"), client},
        {hex("00 00 00 07 7F 00 00 01 00 35"), client},
        {hex("00 00 05 03 04 61 62 63 64 00 07 11"), client},  // a fragment: dropped
        {hex("00 00 80 01 7F 00 00 01 00 35 22"), client},     // also the last fragment of a series
        {hex("12 34 00 03 04 61 62 63 64 00 07 11"), client},  // reserved bytes not examined
        {hex("00 00 00 01 7F 00 00 01 00 35"), client},        // header only
    });
    Bytes buf(2048);
    auto p = f.next(buf);
    ASSERT_TRUE(p);
    // The 10 header bytes are gone and the payload sits at the start of the buffer, not at offset
    // 10.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + p->len), hex("AA BB CC"));
    EXPECT_EQ(p->destination, SocksAddr(test::sa("127.0.0.1:53")));
    EXPECT_EQ(p->source.source_addr, client);

    auto e = f.next(buf);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, DatagramRecvError::Kind::Warn);
    // Two bytes are too few for the fixed part of the header. The next datagram has that part but
    // ends inside its IPv4 address, so it fails in the address parser with a different text.
    EXPECT_EQ(e.error().error.message, "Short message");
    e = f.next(buf);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, DatagramRecvError::Kind::Warn);
    EXPECT_EQ(e.error().error.message, "Parse target address failed: insufficient bytes");
    e = f.next(buf);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().error.message, "Parse target address failed: invalid address type");
    // The fragment number is the third byte: 05 is 5 and 80 is 128. A nonzero value is refused
    // even though the address and payload behind it are well formed.
    for (const char* fragment : {"5", "128"}) {
        e = f.next(buf);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind, DatagramRecvError::Kind::Warn);
        EXPECT_EQ(e.error().error.message,
                  std::string("Fragmented datagram dropped: fragment ") + fragment);
    }

    p = f.next(buf);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->destination, SocksAddr::domain_unchecked("abcd", 7));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + p->len), hex("11"));
    p = f.next(buf);
    ASSERT_TRUE(p);
    // A datagram with a header and no payload is a valid empty packet. A length of 0 here is
    // neither an error nor an end.
    EXPECT_EQ(p->len, 0u);

    e = f.next(buf);  // the inner half's own failure passes through with its kind
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, DatagramRecvError::Kind::Fatal);
}

TEST(SocksInboundRelay, ServesOnlyClientsWithAnOpenAssociation) {
    RelayFixture f({
        {hex("00 00 00 01 7F 00 00 01 00 35 01"), test::sa("127.0.0.9:5000")},  // stranger: dropped
        {hex("00"), test::sa("127.0.0.9:5000")},  // stranger, malformed: no Warn
        {hex("00 00 00 01 7F 00 00 01 00 35 02"), test::sa("[::ffff:127.0.0.5]:5001")},
    });
    // One call has to pass over both strangers to reach the third datagram. The malformed one
    // raises no Warn, so a sender without an association can't make the relay report anything.
    Bytes buf(2048);
    auto p = f.next(buf);
    ASSERT_TRUE(p);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + p->len), hex("02"));
    EXPECT_EQ(p->source.source_addr, test::sa("[::ffff:127.0.0.5]:5001"));

    // The table is consulted for each datagram, so closing the association takes effect on halves
    // that are already in use.
    f.entry = AssociationTable::Entry{};  // association closed: the same client is now refused
    f.shared->incoming.push_back(
        {hex("00 00 00 01 7F 00 00 01 00 35 03"), test::sa("127.0.0.5:5000")});
    auto e = f.next(buf);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, DatagramRecvError::Kind::Fatal);  // skipped to the end of the script
}

TEST(SocksInboundRelay, ReplyCarriesTheAnsweringPeer) {
    RelayFixture f({});
    const auto client = test::sa("127.0.0.5:5000");
    auto n = test::run_task(
        f.ctx, f.send->send_to(hex("01 02 03"), SocksAddr(test::sa("8.8.8.8:53")), client));
    ASSERT_TRUE(n);
    n = test::run_task(f.ctx,
                       f.send->send_to(hex("04"), SocksAddr::domain_unchecked("ab", 80), client));
    ASSERT_TRUE(n);
    // Fatal because the lines below index into sent.
    ASSERT_EQ(f.shared->sent.size(), 2u);
    EXPECT_EQ(f.shared->sent[0].payload, hex("00 00 00 01 08 08 08 08 00 35 01 02 03"));
    EXPECT_EQ(f.shared->sent[0].client, client);
    // A domain peer is written as type 3 with its length, and 00 50 is port 80. The name isn't
    // resolved to an IP first.
    EXPECT_EQ(f.shared->sent[1].payload, hex("00 00 00 03 02 61 62 00 50 04"));
    auto c = test::run_task(f.ctx, f.send->close());
    EXPECT_TRUE(c);
    // Closing the wrapped send half reaches the inner one exactly once.
    EXPECT_EQ(f.shared->closes, 1);
}

}  // namespace
