/*
 * Drives the VMess outbound handlers over in-memory streams and checks what they send, what they
 * read back and which inputs they refuse. A ServerPeer builds the server's bytes in advance, a
 * ScriptedStream feeds them to the handler, and a second peer with the same keys decodes what the
 * handler wrote. This works only because the scripted entropy replays the draws behind
 * fixed_keys(), so that both ends hold the same session keys. The stream moves into the handler,
 * so the tests keep a raw pointer to it, usable while the returned stream or association lives.
 */
#include "proxy/vmess/outbound.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proxy/vmess/peer.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::vmess {
namespace {

namespace asio = boost::asio;
using test::fixed_keys;
using test::Scripted;
using test::ServerPeer;
using vintrel::test::run_task;
using vintrel::test::ScriptedStream;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

Session session_to(SocksAddr destination) {
    Session s = new_default_session();
    s.destination = std::move(destination);
    return s;
}
SocksAddr echo_target() {
    return SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 9000);
}

// Keys as fixed_keys() gives them, U = 0 and no header padding: the header is 65 bytes.
Scripted fixed_entropy() {
    // The draws must come in the order they are used: 33 for the keys, then eight zero bytes for U
    // and one for the padding length.
    Scripted s{1700000030};
    for (std::uint8_t i = 0; i < 33; ++i) s.add({i});
    s.add(9, 0);
    return s;
}
// 16 for the authentication value, 38 fixed bytes, 7 for port, type and IPv4 address, 4 for the
// checksum.
constexpr std::size_t kHeaderLen = 65;

// Counts what reaches it, in a counter that outlives the stream (a failed handle drops it).
class CountingStream final : public ProxyStream {
public:
    explicit CountingStream(std::shared_ptr<std::size_t> written) : written_(std::move(written)) {}
    Task<Result<std::size_t>> read(ByteSpan) override { co_return std::size_t{0}; }
    // Takes the whole buffer each time, so the counter is the exact number of bytes the handler
    // tried to send.
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        *written_ += buf.size();
        co_return buf.size();
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }

private:
    std::shared_ptr<std::size_t> written_;
};

class DatagramTransport final : public OutboundDatagram {
public:
    // A handler that needs a stream must refuse this transport before using it, so getting here
    // fails the test.
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override {
        ADD_FAILURE() << "the datagram transport was used";
        return {};
    }
};

// Each case has one fault and goes through both handlers where the transport allows it. The error
// must come back from handle with nothing written, since a header already sent could not be taken
// back.
TEST(VMessOutbound, ConfigurationFaultsNeverReachTheServer) {
    struct Case {
        const char* uuid;
        const char* security;
        int transport;  // 0 stream, 1 datagram, 2 none
        std::string error;
    } cases[] = {
        {"b831381d-6324-4d53-ad4f-8cda48b3081", "aes-128-gcm", 0,
         "parse uuid failed: invalid length: expected 32 or 36 characters, found 35"},
        {kUuid, "aes-256-gcm", 0, "unsupported cipher: aes-256-gcm"},
        {kUuid, "none", 0, "unsupported cipher: none"},
        {kUuid, "aes-128-gcm", 1, "invalid input"},
        {kUuid, "chacha20-poly1305", 2, "invalid input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        asio::io_context io;
        const VMessServer server{"node.test", 443, c.uuid, c.security};
        for (bool datagram : {false, true}) {
            // Held here as well as in the stream, because the failed handle destroys the stream
            // before the count is checked.
            auto written = std::make_shared<std::size_t>(0);
            auto inner = std::make_unique<CountingStream>(written);
            std::string error;
            if (datagram) {
                // Stays empty for transport 2, the case where no transport is supplied at all.
                std::optional<OutboundTransport> t;
                if (c.transport == 0) t.emplace(ProxyStreamPtr(std::move(inner)));
                if (c.transport == 1)
                    t.emplace(OutboundDatagramPtr(std::make_unique<DatagramTransport>()));
                VMessOutboundDatagramHandler h(server);
                EXPECT_EQ(h.transport_kind(), DatagramTransportKind::OverStream);
                auto r = run_task(io, h.handle(session_to(echo_target()), std::move(t)));
                ASSERT_FALSE(r);
                error = r.error().message;
            } else {
                // The stream handler's parameter can only hold a stream, so a datagram transport
                // cannot be passed to it.
                if (c.transport == 1) continue;
                VMessOutboundStreamHandler h(server);
                EXPECT_EQ(h.connect_address(),
                          ConnectAddress::server(Network::Tcp, "node.test", 443));
                // A null pointer stands for the missing transport here and must give an error, not
                // a crash.
                ProxyStreamPtr t;
                if (c.transport == 0) t = std::move(inner);
                auto r = run_task(io, h.handle(session_to(echo_target()), nullptr, std::move(t)));
                ASSERT_FALSE(r);
                error = r.error().message;
            }
            EXPECT_EQ(error, c.error);
            // The faulty id must not leak into the message: the parse error gives its length, 35,
            // and not its text.
            EXPECT_EQ(error.find(c.uuid), std::string::npos);
            EXPECT_EQ(*written, 0u);
        }
    }
}

TEST(VMessOutbound, StreamWritesTheHeaderThenChunks) {
    auto entropy = fixed_entropy();
    const auto keys = fixed_keys();
    auto peer = ServerPeer::create(keys);
    // The response header has to precede the chunks on the wire, and it carries the byte the
    // client chose for this session.
    peer.response_header(keys.response_header);
    peer.chunk(vintrel::test::bytes("bye"));
    // An empty chunk marks the end of the stream; it is what makes the second read below return 0.
    peer.chunk({});
    asio::io_context io;
    auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{peer.wire});
    // Taken before the move below empties inner.
    auto* raw = inner.get();
    VMessOutboundStreamHandler h({"127.0.0.1", 1, kUuid, "aes-128-gcm"}, entropy.entropy());
    auto s = run_task(io, h.handle(session_to(echo_target()), nullptr, std::move(inner)));
    ASSERT_TRUE(s) << s.error().message;
    // The header goes out during handle, before the caller writes anything.
    EXPECT_EQ(raw->written().size(), kHeaderLen);
    // The lambda holds the captured references and is a temporary. It lives until run_task
    // returns, so the coroutine can use them throughout.
    run_task(io, [&]() -> Task<void> {
        EXPECT_EQ(*co_await (*s)->write(vintrel::test::bytes("hello")), 5u);
        Bytes buf(100);
        EXPECT_EQ(*co_await (*s)->read(buf), 3u);
        EXPECT_EQ(*co_await (*s)->read(buf), 0u);
    }());
    // Decoding starts at the first chunk, so the header has to be skipped; the fresh peer needs
    // the same keys to open it.
    auto chunks =
        ServerPeer::create(keys).decode(ConstByteSpan(raw->written()).subspan(kHeaderLen));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].payload, vintrel::test::bytes("hello"));
}

TEST(VMessOutbound, DatagramsAreWholeChunks) {
    auto entropy = fixed_entropy();
    const auto keys = fixed_keys();
    auto peer = ServerPeer::create(keys);
    peer.padded = false;  // a datagram association's chunks carry no padding
    peer.response_header(keys.response_header);
    // Each size checks something else: 1500 is read into a smaller buffer, 3000 must arrive in one
    // piece, and 10 shows that the chunk boundaries still hold afterwards.
    const Bytes d1500(1500, 1), d3000(3000, 2), d10(10, 3);
    peer.chunk(d1500);
    peer.chunk(d3000);
    peer.chunk(d10);
    asio::io_context io;
    auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{peer.wire});
    auto* raw = inner.get();
    VMessOutboundDatagramHandler h({"127.0.0.1", 1, kUuid, "aes-128-gcm"}, entropy.entropy());
    const SocksAddr dest = SocksAddr::domain_unchecked("echo.test", 9000);
    auto d = run_task(
        io, h.handle(session_to(dest), OutboundTransport(ProxyStreamPtr(std::move(inner)))));
    ASSERT_TRUE(d) << d.error().message;
    // 62 is 16 + 38 + 4 for the checksum + 4 for port, type and name length; the 9 are the
    // characters of echo.test.
    EXPECT_EQ(raw->written().size(), 62u + 9);  // the header goes out at once
    auto [recv, send] = (*d)->split();
    // The connection reaches the header's destination only: the NAT manager opens another one
    // for a datagram to any other.
    EXPECT_EQ(send->fixed_destination(), dest);
    run_task(io, [&]() -> Task<void> {
        // The address given to send_to differs from the header's on purpose: the send succeeds and
        // the data still goes down this one connection.
        const SocksAddr other = SocketAddr(boost::asio::ip::make_address("10.0.0.1"), 1);
        EXPECT_EQ(*co_await send->send_to(Bytes(100, 9), other), 100u);
        // Reports 0 and puts nothing on the wire, where an empty chunk would mean the end of the
        // association.
        EXPECT_EQ(*co_await send->send_to({}, other), 0u);
        // One byte over the limit is refused before anything is written. The association survives,
        // as the send of exactly the limit shows.
        auto big = co_await send->send_to(Bytes(VMESS_MAX_DATAGRAM + 1), other);
        EXPECT_EQ(big.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(*co_await send->send_to(Bytes(VMESS_MAX_DATAGRAM, 8), other), VMESS_MAX_DATAGRAM);

        // 1000 of 1500 bytes: the rest is dropped; 3000 bytes come as one datagram.
        Bytes buf(1000);
        auto r1 = co_await recv->recv_from(buf);
        EXPECT_EQ(r1->first, 1000u);
        EXPECT_EQ(r1->second, dest);
        Bytes wide(4096);
        auto r2 = co_await recv->recv_from(wide);
        EXPECT_EQ(r2->first, 3000u);
        EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 3000), d3000);
        // The 500 bytes cut from the first datagram do not turn up here or in the read before:
        // each read starts at a new chunk.
        auto r3 = co_await recv->recv_from(wide);
        EXPECT_EQ(r3->first, 10u);
        // The scripted bytes are used up and no end chunk came, so this is an error and not a
        // 0-byte datagram.
        auto r4 = co_await recv->recv_from(wide);
        EXPECT_EQ(r4.error().message, "early eof");
        EXPECT_TRUE(co_await send->close());
    }());
    auto server = ServerPeer::create(keys);
    server.padded = false;
    auto chunks = server.decode(ConstByteSpan(raw->written()).subspan(71));
    // Four sends leave two chunks: the empty and the oversized datagram wrote none.
    ASSERT_EQ(chunks.size(), 2u);
    // 100 bytes of payload and the 16-byte AES-GCM tag; any padding would make the length greater.
    EXPECT_EQ(chunks[0].length, 100u + 16) << "no padding";
    EXPECT_EQ(chunks[0].payload, Bytes(100, 9));
    EXPECT_EQ(chunks[1].payload, Bytes(VMESS_MAX_DATAGRAM, 8));
    // Closing the sending half shuts down the stream beneath it.
    EXPECT_TRUE(raw->is_shut_down());
}

// The server's end chunk ends the association: it reads as 0 bytes once, and the read after it
// waits for the connection instead of answering 0 again at once (a receive loop would spin).
TEST(VMessOutbound, DatagramsEndAtTheServersEndChunk) {
    auto entropy = fixed_entropy();
    const auto keys = fixed_keys();
    auto peer = ServerPeer::create(keys);
    // Must be set before the first chunk is built: the handler reads datagram chunks as unpadded
    // and would misread the lengths otherwise.
    peer.padded = false;  // a datagram association's chunks carry no padding
    peer.response_header(keys.response_header);
    peer.chunk(Bytes(10, 3));
    peer.chunk({});
    asio::io_context io;
    auto inner = std::make_unique<ScriptedStream>(std::deque<Bytes>{peer.wire});
    VMessOutboundDatagramHandler h({"127.0.0.1", 1, kUuid, "aes-128-gcm"}, entropy.entropy());
    auto d = run_task(io, h.handle(session_to(echo_target()),
                                   OutboundTransport(ProxyStreamPtr(std::move(inner)))));
    ASSERT_TRUE(d) << d.error().message;
    auto [recv, send] = (*d)->split();
    run_task(io, [&]() -> Task<void> {
        Bytes buf(2048);
        auto answer = co_await recv->recv_from(buf);
        EXPECT_EQ(answer->first, 10u);
        auto end = co_await recv->recv_from(buf);
        EXPECT_EQ(end->first, 0u);
        auto after = co_await recv->recv_from(buf);  // the server then closes
        // The ASSERT macros use a plain return, which a coroutine does not allow. The check is
        // therefore an EXPECT followed by co_return, which keeps error() from being called on a
        // success.
        EXPECT_FALSE(after);
        if (after) co_return;
        EXPECT_EQ(after.error().message, "early eof");
        EXPECT_EQ(after.error().kind, ErrorKind::UnexpectedEof);
    }());
}

}  // namespace
}  // namespace vintrel::proxy::vmess
