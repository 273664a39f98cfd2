/*
 * Runs the Trojan inbound handler and its UDP frame reader against in-memory streams, with no
 * sockets involved. Scripted client bytes enter through a stream whose ownership moves into the
 * handler, and the result is an error, a TCP item with the session and the stream for the payload,
 * or a UDP item that splits into a receiving and a sending half. Raw pointers taken before the
 * move let the tests look at what was written back. Heads and frames are built with the protocol
 * helpers, so these tests check that both sides agree, not the literal byte layout.
 */
#include "proxy/trojan/inbound.h"

#include <gtest/gtest.h>

#include "proxy/trojan/outbound.h"
#include "proxy/trojan/protocol.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::trojan {
namespace {

namespace asio = boost::asio;
using test::bytes;
using test::ScriptedStream;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The byte edits in the tests below rely on this layout: key digits at 0 to 55, a two-byte
// separator at 56, the command at 58, the address type at 59, then the address, the port and a
// closing two-byte separator.
Bytes head(std::string_view password, std::uint8_t command, const SocksAddr& target) {
    return trojan_request_head(trojan_password_key(password), command, target);
}

// The UDP test expects this source address and stream id back, paired as the source of a received
// datagram, so changing either means changing that expectation too.
Session client_session() {
    Session s = new_default_session();
    s.source = *SocketAddr::parse("127.0.0.9:4000");
    s.stream_id = 7;
    return s;
}

TrojanInboundStreamHandler handler_for(const std::vector<std::string>& passwords) {
    return TrojanInboundStreamHandler(trojan_password_keys(passwords));
}

// The repeated "a" adds no entry, so three passwords give two keys. An empty list does not switch
// the check off: even the key derived from an empty password stays unknown.
TEST(TrojanInbound, KeysCollapseAndAnEmptyListRefusesEveryone) {
    EXPECT_EQ(trojan_password_keys({"a", "b", "a"}).size(), 2u);
    EXPECT_TRUE(trojan_password_keys({}).empty());
    auto none = handler_for({});
    auto key = trojan_password_key("");
    EXPECT_FALSE(none.knows_key(
        ConstByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
}

// Every refusal drops the connection without a byte to the client.
TEST(TrojanInbound, RefusalsTable) {
    const auto target = *socks_addr_from_host_port("example.test", 80);
    // Upper-casing the digits keeps their hexadecimal value but not their bytes, so this case
    // fixes that keys are matched as text, case included.
    Bytes upper = head("pw", kCommandConnect, target);
    for (std::size_t i = 0; i < 56; ++i)
        upper[i] = static_cast<std::uint8_t>(std::toupper(upper[i]));
    Bytes unknown_command = head("pw", 0x02, target);
    Bytes bad_type = head("pw", kCommandConnect, target);
    bad_type[59] = 0x05;
    Bytes whole = head("pw", kCommandConnect, target);
    // `input` is all the client ever sends. A field that arrives but is wrong gets its own
    // message, while input that runs out mid-head ends as "early eof".
    struct Case {
        const char* what;
        Bytes input;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"wrong key", head("other", kCommandConnect, target), ErrorKind::Other, "invalid key"},
        {"upper-case key", upper, ErrorKind::Other, "invalid key"},
        {"unknown command", unknown_command, ErrorKind::Other, "invalid command"},
        {"bad address type", bad_type, ErrorKind::Other, "invalid address type"},
        {"short key", bytes("abc"), ErrorKind::UnexpectedEof, "early eof"},
        // A client that stops after the command byte meets the end before the command is judged.
        {"stops after the command", Bytes(unknown_command.begin(), unknown_command.begin() + 59),
         ErrorKind::UnexpectedEof, "early eof"},
        {"no final separator", Bytes(whole.begin(), whole.end() - 2), ErrorKind::UnexpectedEof,
         "early eof"},
    };
    asio::io_context io;
    auto h = handler_for({"pw", "second"});
    // One handler serves all the cases, so a refusal must leave nothing behind that changes the
    // outcome for the next connection.
    for (auto& c : cases) {
        auto stream = std::make_unique<ScriptedStream>(std::deque<Bytes>{c.input});
        auto* raw = stream.get();
        auto r = test::run_task(io, h.handle(client_session(), std::move(stream)));
        // This has to stop the test, because the checks after it call error() on a result that
        // must be a failure.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
        (void)raw;  // dropped with the failed handshake: nothing was ever written to it
    }
}

TEST(TrojanInbound, ConnectHandsOnTheStreamWithTheTargetWhateverTheSeparators) {
    asio::io_context io;
    auto h = handler_for({"first", "pw"});
    const auto target = *socks_addr_from_host_port("2001:db8::1", 443);
    Bytes input = head("pw", kCommandConnect, target);
    input[56] = 'x';  // separators are not examined
    input.back() = 'y';
    // The payload sits in the same chunk as the head. If the handler read past the head and kept
    // the surplus to itself, the read further down would miss "payload".
    auto stream =
        std::make_unique<ScriptedStream>(std::deque<Bytes>{concat({input, bytes("payload")})});
    auto* raw = stream.get();
    auto r = test::run_task(io, h.handle(client_session(), std::move(stream)));
    ASSERT_TRUE(r) << r.error().message;
    auto& item = std::get<InboundStreamItem>(*r);
    EXPECT_EQ(item.session.destination, target);
    EXPECT_EQ(item.session.network, Network::Tcp);
    Bytes rest(16);
    auto n = test::run_task(io, item.stream->read(rest));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n)), "payload");
    // A successful handshake is silent as well: the client gets no reply to its head.
    EXPECT_TRUE(raw->written().empty());
}

// A UDP association: frames from the client give their targets and the stored source, the end of
// the stream is fatal; replies go back framed on the same stream whatever client address the
// sender names.
TEST(TrojanInbound, UdpAssociationCarriesFramesBothWays) {
    asio::io_context io;
    auto h = handler_for({"pw"});
    const auto target = *socks_addr_from_host_port("127.0.0.1", 5353);
    // All four frames follow the head in one chunk: a normal one, one with an empty payload, one
    // of 100 bytes that cannot fit the 64-byte buffer used below, and one to prove that reading
    // goes on.
    Bytes frames;
    ASSERT_TRUE(append_udp_frame(frames, target, bytes("query")));
    ASSERT_TRUE(append_udp_frame(frames, *socks_addr_from_host_port("dns.test", 53), {}));
    ASSERT_TRUE(append_udp_frame(frames, target, Bytes(100, 'x')));
    ASSERT_TRUE(append_udp_frame(frames, target, bytes("after")));
    auto stream = std::make_unique<ScriptedStream>(
        std::deque<Bytes>{concat({head("pw", kCommandUdpAssociate, target), frames})});
    auto* raw = stream.get();
    auto r = test::run_task(io, h.handle(client_session(), std::move(stream)));
    ASSERT_TRUE(r) << r.error().message;
    auto& item = std::get<InboundDatagramItem>(*r);
    ASSERT_TRUE(item.session);
    EXPECT_EQ(item.session->network, Network::Udp);
    EXPECT_EQ(item.session->destination, target);
    // The association lives inside a stream, so there is no socket to hand out and the request
    // fails with a fixed message.
    EXPECT_FALSE(item.datagram->into_socket());
    EXPECT_EQ(item.datagram->into_socket().error().message, "stream transport");
    auto [recv, send] = item.datagram->split();

    Bytes buf(64);
    auto p = test::run_task(io, recv->recv_from(buf));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "query");
    EXPECT_EQ(p->destination, target);
    // The source comes from the session given to handle(), not from the frame, which carries only
    // the target.
    EXPECT_EQ(p->source, (DatagramSource{*SocketAddr::parse("127.0.0.9:4000"), 7}));
    auto empty = test::run_task(io, recv->recv_from(buf));
    ASSERT_TRUE(empty);
    // An empty datagram is a success with length 0. It must not be mistaken for the end of the
    // stream, which is reported as an error.
    EXPECT_EQ(empty->len, 0u);
    EXPECT_EQ(format_socks_addr(empty->destination), "dns.test:53");
    // A datagram too large for the buffer is dropped, and the next one read.
    auto after = test::run_task(io, recv->recv_from(buf));
    ASSERT_TRUE(after);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "after");
    auto end = test::run_task(io, recv->recv_from(buf));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, DatagramRecvError::Kind::Fatal);

    // The second argument goes into the frame as its address. The third, a client address
    // unrelated to the session, leaves no trace in the bytes compared below.
    auto sent = test::run_task(
        io, send->send_to(bytes("answer"), target, *SocketAddr::parse("10.9.9.9:1")));
    ASSERT_TRUE(sent);
    // The count covers the payload alone ("answer" is 6 bytes), not the frame header written with
    // it.
    EXPECT_EQ(*sent, 6u);
    Bytes want;
    ASSERT_TRUE(append_udp_frame(want, target, bytes("answer")));
    EXPECT_EQ(raw->written(), want);
}

// An association that goes quiet holds no frame buffer while it waits; frames that come later,
// small or as large as a frame can be, are read as before.
TEST(TrojanUdpFrames, AQuietAssociationHoldsNoFrameBuffer) {
    asio::io_context io;
    test::run_task(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // The pipe holds 262144 bytes, so even the largest frame can be written whole without
        // waiting for the reader to drain it.
        auto [client, node] = test::make_memory_pipe(ex, 1 << 18);
        UdpFrameReader reader;
        const auto target = *socks_addr_from_host_port("127.0.0.1", 53);
        Bytes buf(kMaxUdpPayload);
        // The order matters: the wait in the third round comes after the largest frame, so the
        // check on held bytes there shows that its buffer was given up. The same reader is kept
        // for all rounds.
        for (std::size_t size : {std::size_t{5}, kMaxUdpPayload, std::size_t{0}}) {
            Bytes frame;
            EXPECT_TRUE(append_udp_frame(frame, target, Bytes(size, 'p')));
            using namespace boost::asio::experimental::awaitable_operators;
            auto send_when_idle = [&]() -> Task<void> {
                co_await test::yield_times(5);  // the reader waits by now
                EXPECT_LT(reader.held_bytes(), 1024u);
                EXPECT_TRUE(co_await write_all(*client, frame));
            };
            // Both run on one thread and the read starts first, so it is already suspended when
            // the size is checked. The writer yields no value, which leaves `got` as the read's
            // result alone.
            auto got = co_await (reader.read_frame(*node, buf) && send_when_idle());
            EXPECT_TRUE(got && got->first == size) << size;
        }
    }());
}

// Our own outbound's head is what the inbound reads.
TEST(TrojanInbound, AcceptsTheOutboundsHead) {
    asio::io_context io;
    auto [client_end, server_end] = test::make_memory_pipe(io.get_executor(), 4096);
    TrojanOutboundStreamHandler out(TrojanServer::from_settings("node.test", 443, "pw"));
    auto h = handler_for({"pw"});
    Session s = new_default_session();
    s.destination = *socks_addr_from_host_port("origin.test", 8080);
    // The two handshakes run one after the other, not in parallel. That works because the 76-byte
    // head for this target fits in the 4096-byte pipe, so the outbound can finish before anybody
    // reads. `c` keeps the client end open until the inbound is done.
    auto both = [&]() -> Task<bool> {
        auto c = co_await out.handle(s, nullptr, std::move(client_end));
        if (!c) co_return false;
        auto r = co_await h.handle(client_session(), std::move(server_end));
        co_return r&& std::get<InboundStreamItem>(*r).session.destination == s.destination;
    };
    EXPECT_TRUE(test::run_task(io, both()));
}

}  // namespace
}  // namespace vintrel::proxy::trojan
