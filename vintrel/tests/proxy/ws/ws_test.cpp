#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "common/race.h"
#include "config/settings.h"
#include "proxy/ws/build.h"
#include "proxy/ws/handshake.h"
#include "proxy/ws/inbound.h"
#include "proxy/ws/outbound.h"
#include "proxy/ws/stream.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::ws {
namespace {

namespace asio = boost::asio;
using test::bytes;
using test::ScriptedStream;
using namespace std::string_literals;

std::string text(ConstByteSpan b) {
    return std::string(b.begin(), b.end());
}

Session session_to(const std::string& host, std::uint16_t port) {
    Session s = new_default_session();
    s.destination = *socks_addr_from_host_port(host, port);
    return s;
}

// One unmasked frame (as a server sends them), or masked with `key` (as a client does).
Bytes frame(std::uint8_t first_byte, std::string_view payload,
            std::optional<std::array<std::uint8_t, 4>> key = {}) {
    Bytes out{first_byte};
    const std::uint8_t mask_bit = key ? 0x80 : 0;
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
    } else {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    if (key) out.insert(out.end(), key->begin(), key->end());
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (key ? (*key)[i & 3] : 0));
    return out;
}
constexpr std::uint8_t kFinBinary = 0x82, kFinText = 0x81, kBinaryStart = 0x02,
                       kFinContinuation = 0x80, kPing = 0x89, kPong = 0x8A, kClose = 0x88;

// Hands every call to a ScriptedStream that outlives it.
class Forward final : public ProxyStream {
public:
    explicit Forward(std::shared_ptr<ScriptedStream> s) : s_(std::move(s)) {}
    Task<Result<std::size_t>> read(ByteSpan b) override { return s_->read(b); }
    Task<Result<std::size_t>> write(ConstByteSpan b) override { return s_->write(b); }
    Task<Result<void>> flush() override { return s_->flush(); }
    Task<Result<void>> shutdown() override { return s_->shutdown(); }

private:
    std::shared_ptr<ScriptedStream> s_;
};

// A stream the test can inspect after the WebSocket layer took it over, even once it is dropped.
struct Below {
    std::shared_ptr<ScriptedStream> raw;
    ProxyStreamPtr owned;
    explicit Below(std::deque<Bytes> reads)
        : raw(std::make_shared<ScriptedStream>(std::move(reads))),
          owned(std::make_unique<Forward>(raw)) {}
};

TEST(WebSocket, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(new_websocket_key().size(), 24u);
}

TEST(WebSocket, UrlAndRequest) {
    const Headers with_host{{"Host", "node.test"}, {"X-Extra", "v\t1"}};
    auto url = ws_url(with_host, "/ws", session_to("192.0.2.1", 443).destination);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text(), "ws://node.test/ws");  // the destination's port is not used
    auto req = build_ws_request(*url, with_host, "KEY", "");
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->starts_with("GET /ws HTTP/1.1\r\n")) << *req;
    EXPECT_NE(req->find("Host: node.test\r\n"), std::string::npos) << *req;
    EXPECT_NE(req->find("X-Extra: v\t1\r\n"), std::string::npos) << *req;
    EXPECT_NE(req->find("Sec-WebSocket-Key: KEY\r\n"), std::string::npos) << *req;
    EXPECT_EQ(req->find("User-Agent"), std::string::npos) << *req;

    // A lower-case "host" neither names the URL's host nor goes on the wire.
    const Headers lower{{"host", "other.test"}};
    auto by_destination = ws_url(lower, "", session_to("2001:db8::1", 80).destination);
    ASSERT_TRUE(by_destination);
    EXPECT_EQ(by_destination->text(), "ws://[2001:db8::1]/");
    auto req2 = build_ws_request(*by_destination, lower, "KEY", "agent/1.0");
    ASSERT_TRUE(req2);
    EXPECT_EQ(req2->find("other.test"), std::string::npos) << *req2;
    EXPECT_NE(req2->find("Host: [2001:db8::1]\r\n"), std::string::npos) << *req2;
    EXPECT_NE(req2->find("User-Agent: agent/1.0\r\n"), std::string::npos) << *req2;
    EXPECT_EQ(ws_url({}, "ws", session_to("a.test", 1).destination)->text(), "ws://a.test/ws");

    struct Case {
        Headers headers;
        std::string agent;
    } bad[] = {
        {{{"X-Bad", "a\r\nInjected: 1"}}, ""},
        {{{"Bad Name", "v"}}, ""},
        {{}, "agent\n"},
    };
    for (const auto& c : bad) EXPECT_FALSE(build_ws_request(*url, c.headers, "KEY", c.agent));
    EXPECT_FALSE(ws_url({{"Host", "a b"}}, "/", session_to("a.test", 1).destination));
}

TEST(WebSocket, OutboundPathBeginningWithTwoSlashesIsRefusedAtLoad) {
    config::settings::InternalWebSocketOutboundSettings s;
    s.set_path("//evil.test/ws");
    config::InternalOutbound ob{"w", "ws", config::encode_settings(s)};
    auto r = build_outbound(ob, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid [w] outbound settings: ws path must not begin with //");
}

TEST(WebSocket, ForwardedAddressTable) {
    struct Case {
        std::string value;
        std::optional<std::string> want;
    } cases[] = {
        {"1.2.3.4, 5.6.7.8", "5.6.7.8"},
        {"1.2.3.4, unknown, 9.9.9.9", "1.2.3.4"},
        {"unknown, 1.2.3.4", {}},
        {"::1", "::1"},
        {" 10.0.0.1 ", "10.0.0.1"},
        {"1.2.3.4\x01", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = forwarded_address(c.value);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
        if (got) {
            EXPECT_EQ(got->to_string(), *c.want) << c.value;
        }
    }
}

// Our client against our server over a memory pipe: the upgrade, then messages both ways.
TEST(WebSocket, ClientAndServerTalk) {
    asio::io_context io;
    auto [near, far] = test::make_memory_pipe(io.get_executor(), 1 << 16);
    WebSocketOutboundStreamHandler out("/ws?ed=1", {{"Host", "node.test"}});
    WebSocketInboundStreamHandler in("/ws");
    // Run both handshakes concurrently.
    std::optional<Result<ProxyStreamPtr>> client;
    std::optional<Result<InboundTransport>> server;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            client = co_await out.handle(session_to("192.0.2.1", 443), nullptr, std::move(near));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> { server = co_await in.handle(new_default_session(), std::move(far)); },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(*client) << (*client).error().message;
    ASSERT_TRUE(*server) << (*server).error().message;
    auto& c = **client;
    auto& s = std::get<InboundStreamItem>(**server).stream;

    auto talk = [&]() -> Task<std::string> {
        std::string log;
        const Bytes msg = bytes("0123456789abcdefghijklmno");  // 25 bytes, one message
        if (!co_await c->write(msg)) co_return "write failed";
        Bytes buf(10);
        for (int i = 0; i < 3; ++i) {
            auto n = co_await s->read(buf);
            if (!n) co_return n.error().message;
            log += std::to_string(*n) + " ";
        }
        const Bytes back = bytes("pong back");
        if (!co_await s->write(back)) co_return "write back failed";
        Bytes big(64);
        auto n = co_await c->read(big);
        if (!n) co_return n.error().message;
        log += text(ConstByteSpan(big).first(*n));
        co_return log;
    };
    EXPECT_EQ(test::run_task(io, talk()), "10 10 5 pong back");
}

TEST(WebSocket, InboundRefusals) {
    asio::io_context io;
    const std::string upgrade_tail =
        " HTTP/1.1\r\nHost: node.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    struct Case {
        std::string path;
        std::string request;
        std::string answer_start;  // empty: accepted
    } cases[] = {
        {"/", "GET /?a=1" + upgrade_tail, "HTTP/1.1 101 Switching Protocols\r\n"},
        {"/ws", "GET /ws?x" + upgrade_tail, "HTTP/1.1 101 Switching Protocols\r\n"},
        {"/", "GET /a" + upgrade_tail, "HTTP/1.1 404 Not Found\r\n"},
        {"/ws", "GET /WS" + upgrade_tail, "HTTP/1.1 404 Not Found\r\n"},
        {"/", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        WebSocketInboundStreamHandler in(c.path);
        Below below({bytes(c.request)});
        auto r = test::run_task(io, in.handle(new_default_session(), std::move(below.owned)));
        const std::string written = text(below.raw->written());
        EXPECT_TRUE(written.starts_with(c.answer_start)) << c.request << " -> " << written;
        if (c.answer_start.find("101") != std::string::npos) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_NE(written.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                      std::string::npos);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message.starts_with("accept ws failed: ")) << r.error().message;
        }
    }
}

// Upgrade heads are read by the HTTP head reader: one past 16 KiB fails unanswered, and one that is
// no HTTP (a bare CR or LF, a NUL) is refused as soon as it is seen, by the server with a 400 and
// by the client as a failed upgrade, as the HTTP inbound refuses it.
TEST(WebSocket, UpgradeHeadsAreBoundAndRefusedAtABareLineEnd) {
    asio::io_context io;
    {
        WebSocketInboundStreamHandler in("/");
        Below below({bytes("GET /" + std::string(16 * 1024, 'p') + " HTTP/1.1\r\n\r\n")});
        auto r = test::run_task(io, in.handle(new_default_session(), std::move(below.owned)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "accept ws failed: header too large");
        EXPECT_EQ(text(below.raw->written()), "");
    }
    const std::string requests[] = {
        "GET / HTTP/1.1\nHost: node.test\nUpgrade: websocket\nConnection: Upgrade\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nSec-WebSocket-Version: 13\n\n",
        "GET / HTTP/1.1\r\nHost: node.test\nUpgrade: websocket\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: node.test\rUpgrade: websocket\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: node\0test\r\n\r\n"s,
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(::testing::PrintToString(request));
        // Reading on fails otherwise than a refusal: it must come from the bytes seen so far.
        auto raw = std::make_shared<ScriptedStream>(std::deque<Bytes>{bytes(request)}, SIZE_MAX,
                                                    IoError::other("read past the head"));
        WebSocketInboundStreamHandler in("/");
        auto r =
            test::run_task(io, in.handle(new_default_session(), std::make_unique<Forward>(raw)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "accept ws failed: malformed header");
        EXPECT_EQ(text(raw->written()), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
    auto raw = std::make_shared<ScriptedStream>(
        std::deque<Bytes>{bytes("HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\n\n")},
        SIZE_MAX, IoError::other("read past the head"));
    WebSocketOutboundStreamHandler out("/ws", {{"Host", "node.test"}});
    auto r = test::run_task(
        io, out.handle(session_to("192.0.2.1", 443), nullptr, std::make_unique<Forward>(raw)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connect ws ws://node.test/ws failed: malformed header");
}

// Frames as a client sends them (masked), read by the server side: a ping is answered and reading
// goes on, a pong is passed over, a fragmented message joins up, a close is the end.
TEST(WebSocket, ServerReadsControlFramesAndFragments) {
    asio::io_context io;
    const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
    Bytes input;
    for (const auto& f :
         {frame(kPing, "hi", key), frame(kBinaryStart, "abc", key), frame(kPong, "", key),
          frame(kFinContinuation, "def", key), frame(kFinBinary, "", key),
          frame(kFinBinary, "g", key), frame(kClose, "", key)})
        input.insert(input.end(), f.begin(), f.end());
    Below below({input});
    WebSocketStream s(std::move(below.owned), WebSocketStream::Role::Server);
    auto all = [&]() -> Task<std::string> {
        std::string got;
        Bytes buf(64);
        for (int i = 0; i < 10; ++i) {
            auto n = co_await s.read(buf);
            if (!n) co_return got + "|" + n.error().message;
            if (*n == 0) co_return got + "|end";
            got += text(ConstByteSpan(buf).first(*n));
        }
        co_return got + "|too many";
    };
    EXPECT_EQ(test::run_task(io, all()), "abcdefg|end");
    EXPECT_EQ(below.raw->written(), frame(kPong, "hi"));  // unmasked, from the server
}

// A server's shutdown sends what is held and waits for its client to close; the client's close,
// when it comes, is answered at once and ends the stream below. The fast read leaves the close to
// the awaited one, which can write the answer.
TEST(WebSocket, ServerShutdownWaitsForTheClientsClose) {
    asio::io_context io;
    const std::array<std::uint8_t, 4> key{5, 6, 7, 8};
    Below below({});
    Bytes first = frame(kFinBinary, "up", key), close = frame(kClose, "\x03\xe8", key);
    first.insert(first.end(), close.begin(), close.end());
    WebSocketStream s(std::move(below.owned), WebSocketStream::Role::Server, first);
    ASSERT_TRUE(test::run_task(io, s.write(bytes("down"))));
    auto got = test::run_task(io, [&]() -> Task<std::string> {
        auto ex = co_await asio::this_coro::executor;
        std::optional<bool> shut;
        asio::co_spawn(
            ex, [&]() -> Task<void> { shut = (co_await s.shutdown()).has_value(); },
            asio::detached);
        for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
        if (shut) co_return "shutdown did not wait for the client";
        if (below.raw->written() != frame(kFinBinary, "down")) co_return "sent more than the data";
        Bytes buf(16);
        auto n = s.try_read(buf);
        if (!n || !*n || text(ConstByteSpan(buf).first(**n)) != "up") co_return "no data first";
        if (s.try_read(buf)) co_return "the fast read took the close";
        auto end = co_await s.read(buf);
        if (!end || *end != 0) co_return "no end after the close";
        // Well within the grace: the answer cut the wait short.
        for (int i = 0; i < 5 && !shut; ++i) co_await asio::post(ex, asio::use_awaitable);
        if (!shut || !*shut) co_return "shutdown still waiting";
        co_return "ok";
    }());
    EXPECT_EQ(got, "ok");
    EXPECT_EQ(text(below.raw->written()),
              text(frame(kFinBinary, "down")) + text(frame(kClose, "\x03\xe8")));
    EXPECT_TRUE(below.raw->is_shut_down());
}

TEST(WebSocket, AnAbandonedReadLeavesTheStreamUsable) {
    // A caller may give up a read (a time-out, a lost race: the trojan outbound's wait for the
    // first bytes, the watch on a client during an outbound's set-up); the next read still works.
    asio::io_context io;
    auto [near, far] = test::make_memory_pipe(io.get_executor(), 4096);
    WebSocketStream s(std::move(near), WebSocketStream::Role::Server);
    auto got = test::run_task(io, [&]() -> Task<std::string> {
        Bytes buf(16);
        auto first =
            co_await common::with_timeout(s.read(buf), std::chrono::milliseconds(20), "late");
        if (first) co_return "read before anything was sent";
        if (auto w = co_await write_all(
                *far, frame(kFinBinary, "after", std::array<std::uint8_t, 4>{9, 8, 7, 6}));
            !w)
            co_return w.error().message;
        auto n = co_await s.read(buf);
        if (!n) co_return n.error().message;
        co_return text(ConstByteSpan(buf).first(*n));
    }());
    EXPECT_EQ(got, "after");
}

TEST(WebSocket, ReadFailures) {
    asio::io_context io;
    struct Case {
        const char* what;
        Bytes input;
        std::string want;
        ErrorKind kind;
    } cases[] = {
        {"text message", frame(kFinText, "hello"), "invalid frame", ErrorKind::Interrupted},
        {"end below without a close", frame(kBinaryStart, "ab"), "broken pipe",
         ErrorKind::Interrupted},
        {"continuation without a start", frame(kFinContinuation, "ab"), "broken pipe",
         ErrorKind::Interrupted},
        {"reserved bits", frame(0xC2, "ab"), "broken pipe", ErrorKind::Interrupted},
    };
    for (auto& c : cases) {
        Below below({c.input});
        WebSocketStream s(std::move(below.owned), WebSocketStream::Role::Client);
        Bytes buf(64);
        std::string got;
        Result<std::size_t> r = std::size_t{0};
        for (int i = 0; i < 4; ++i) {
            r = test::run_task(io, s.read(buf));
            if (!r || *r == 0) break;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.want) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
}

// Writes: one message per write, client frames masked; an empty write sends an empty message;
// small writes with `more` are gathered into one message that leaves on flush.
TEST(WebSocket, WritesFrameMessages) {
    asio::io_context io;
    Below server_below({});
    WebSocketStream server(std::move(server_below.owned), WebSocketStream::Role::Server);
    ASSERT_TRUE(test::run_task(io, server.write(bytes("abc"))));
    ASSERT_TRUE(test::run_task(io, server.write({})));
    EXPECT_EQ(server_below.raw->written(),
              test::bytes(text(frame(kFinBinary, "abc")) + text(frame(kFinBinary, ""))));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.try_write(bytes("xy"), true));
    EXPECT_EQ(server_below.raw->written().size(), 7u);  // nothing more left yet
    ASSERT_TRUE(test::run_task(io, server.flush()));
    EXPECT_EQ(text(ConstByteSpan(server_below.raw->written()).subspan(7)),
              text(frame(kFinBinary, "xyxyxy")));

    // Shutting down sends what is held and, once the client has had its grace to close first, a
    // normal-closure message, and ends the stream below.
    const std::size_t before = server_below.raw->written().size();
    ASSERT_TRUE(server.try_write(bytes("tail"), true));
    ASSERT_TRUE(test::run_task(io, server.shutdown()));
    EXPECT_EQ(text(ConstByteSpan(server_below.raw->written()).subspan(before)),
              text(frame(kFinBinary, "tail")) + text(frame(kClose, "\x03\xe8")));
    EXPECT_TRUE(server_below.raw->is_shut_down());
    EXPECT_FALSE(test::run_task(io, server.write(bytes("late"))));

    // What a client writes, a server reads back.
    Below client_below({});
    WebSocketStream client(std::move(client_below.owned), WebSocketStream::Role::Client);
    ASSERT_TRUE(test::run_task(io, client.write(bytes("masked payload"))));
    const Bytes wire = client_below.raw->written();
    EXPECT_EQ(wire[1] & 0x80, 0x80);
    EXPECT_EQ(text(wire).find("masked"), std::string::npos);
    WebSocketStream reader(std::make_unique<ScriptedStream>(std::deque<Bytes>{wire}),
                           WebSocketStream::Role::Server);
    Bytes buf(64);
    auto n = test::run_task(io, reader.read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(text(ConstByteSpan(buf).first(*n)), "masked payload");
}

// Bytes that are there at once and room that is there at once: every operation answers without
// waiting, and it counts the awaited calls that would have taken a trip through the event loop.
class InstantStream final : public ProxyStream {
public:
    InstantStream(std::shared_ptr<Bytes> in, std::shared_ptr<Bytes> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        if (pos_ == in_->size()) return std::nullopt;
        const std::size_t n = std::min(buf.size(), in_->size() - pos_);
        std::copy_n(in_->begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool) override {
        ++writes;
        out_->insert(out_->end(), buf.begin(), buf.end());
        return buf.size();
    }
    Task<Result<std::size_t>> read(ByteSpan buf) override {
        ++awaited;
        co_return try_read(buf).value_or(std::size_t{0});
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        ++awaited;
        co_return *try_write(buf, false);
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }

    int awaited = 0;
    int writes = 0;

private:
    std::shared_ptr<Bytes> in_, out_;
    std::size_t pos_ = 0;
};

TEST(WebSocket, BulkTransferTakesTheFastPathBothWays) {
    auto wire = std::make_shared<Bytes>();
    auto client_below = std::make_unique<InstantStream>(std::make_shared<Bytes>(), wire);
    auto server_below = std::make_unique<InstantStream>(wire, std::make_shared<Bytes>());
    auto* cb = client_below.get();
    auto* sb = server_below.get();
    WebSocketStream client(std::move(client_below), WebSocketStream::Role::Client);
    WebSocketStream server(std::move(server_below), WebSocketStream::Role::Server);

    constexpr std::size_t kChunk = 1500, kChunks = 2000;
    Bytes sent;
    for (std::size_t i = 0; i < kChunks; ++i) {
        Bytes chunk(kChunk, static_cast<std::uint8_t>(i * 7));
        chunk[0] = static_cast<std::uint8_t>(i);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        auto w = client.try_write(chunk, i + 1 < kChunks);
        ASSERT_TRUE(w && *w && **w == kChunk) << i;
    }
    // Gathered into messages of up to 64 KiB, not one per chunk.
    EXPECT_LT(cb->writes, static_cast<int>(kChunks * kChunk / (60 * 1024)));
    Bytes got;
    Bytes buf(16 * 1024);
    while (got.size() < sent.size()) {
        auto n = server.try_read(buf);
        ASSERT_TRUE(n && *n) << got.size();
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(server.try_read(buf));  // dry: would wait
    EXPECT_EQ(cb->awaited + sb->awaited, 0);
}

// A client's shutdown sends what it holds and nothing more: a server takes the client's close for
// the end of the whole connection and would drop the answer still on its way. The server's close
// is answered on the read side; a client dropped before that leaves its close for the stream
// below.
TEST(WebSocket, ClientShutdownSendsNoCloseUntilTheServerClosesOrTheStreamGoes) {
    asio::io_context io;
    {
        Below below({frame(kFinBinary, "answer"), frame(kClose, "\x03\xe8")});
        WebSocketStream client(std::move(below.owned), WebSocketStream::Role::Client);
        ASSERT_TRUE(client.try_write(bytes("request"), true));
        ASSERT_TRUE(test::run_task(io, client.shutdown()));
        const Bytes request = below.raw->written();
        ASSERT_FALSE(request.empty());  // the gathered bytes left as a message
        EXPECT_EQ(request[0], kFinBinary);
        EXPECT_FALSE(below.raw->is_shut_down());
        Bytes buf(64);
        auto n = test::run_task(io, client.read(buf));
        ASSERT_TRUE(n);
        EXPECT_EQ(text(ConstByteSpan(buf).first(*n)), "answer");
        EXPECT_EQ(below.raw->written(), request) << "nothing more before the server's close";
        auto end = test::run_task(io, client.read(buf));
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
        const Bytes closing(
            below.raw->written().begin() + static_cast<std::ptrdiff_t>(request.size()),
            below.raw->written().end());
        ASSERT_EQ(closing.size(), 8u);
        EXPECT_EQ(closing[0], kClose);
        EXPECT_EQ(closing[1], 0x82);  // masked, two bytes of status
        EXPECT_TRUE(below.raw->is_shut_down());
    }
    {
        auto wire = std::make_shared<Bytes>();
        auto client = std::make_unique<WebSocketStream>(
            std::make_unique<InstantStream>(std::make_shared<Bytes>(), wire),
            WebSocketStream::Role::Client);
        ASSERT_TRUE(test::run_task(io, client->write(bytes("request"))));
        ASSERT_TRUE(test::run_task(io, client->shutdown()));
        const std::size_t sent = wire->size();
        ASSERT_TRUE(test::run_task(io, client->flush()));
        EXPECT_EQ(wire->size(), sent);
        client.reset();
        ASSERT_EQ(wire->size(), sent + 8);
        EXPECT_EQ((*wire)[sent], kClose);
    }
}

// A peer that sent its last frames and dropped its socket at once: every write is refused.
class GoneAfterSending final : public ProxyStream {
public:
    explicit GoneAfterSending(Bytes in) : in_(std::move(in)) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override {
        const std::size_t n = std::min(buf.size(), in_.size() - pos_);
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        co_return n;
    }
    Task<Result<std::size_t>> write(ConstByteSpan) override {
        co_return fail(ErrorKind::BrokenPipe, "broken pipe");
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override {
        co_return fail(ErrorKind::Other, "transport endpoint is not connected");
    }

private:
    Bytes in_;
    std::size_t pos_ = 0;
};

TEST(WebSocket, AServerCloseWhoseAnswerMeetsAClosedSocketIsStillACleanEnd) {
    // v2ray's server sends its close and drops the connection: our answer to it cannot be
    // delivered, and that must not turn the clean end into a failure (the client would get a
    // reset for it).
    asio::io_context io;
    Bytes wire = frame(kFinBinary, "answer");
    const Bytes close = frame(kClose, "\x03\xe8");
    wire.insert(wire.end(), close.begin(), close.end());
    WebSocketStream client(std::make_unique<GoneAfterSending>(wire), WebSocketStream::Role::Client);
    ASSERT_TRUE(test::run_task(io, client.shutdown()));
    Bytes buf(64);
    auto n = test::run_task(io, client.read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(text(ConstByteSpan(buf).first(*n)), "answer");
    auto end = test::run_task(io, client.read(buf));
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, 0u);
}

TEST(WebSocket, AServerStreamDroppedWithoutAFlushSendsWhatItGathered) {
    // try_write reported the gathered bytes as written: they must not vanish with the stream.
    auto wire = std::make_shared<Bytes>();
    {
        WebSocketStream server(std::make_unique<InstantStream>(std::make_shared<Bytes>(), wire),
                               WebSocketStream::Role::Server);
        auto w = server.try_write(bytes("gathered"), true);
        ASSERT_TRUE(w && *w && **w == 8u);
        EXPECT_TRUE(wire->empty());
    }
    EXPECT_EQ(text(*wire), text(frame(kFinBinary, "gathered")));
}

// What the stream below refuses at the drop is lost, but never taken for the whole: no close
// message follows, and the peer's read fails instead of ending.
TEST(WebSocket, AServerStreamDroppedOnAFullStreamBelowLeavesThePeerAFailureNotAnEnd) {
    asio::io_context io;
    auto [near, far] = test::make_memory_pipe(io.get_executor(), 16);
    WebSocketStream client(std::move(far), WebSocketStream::Role::Client);
    {
        WebSocketStream server(std::move(near), WebSocketStream::Role::Server);
        auto w = server.try_write(Bytes(100, 'x'), true);
        ASSERT_TRUE(w && *w && **w == 100u);
    }
    auto r = test::read_to_end(io, client, 64);
    EXPECT_LT(r.bytes.size(), 100u);
    EXPECT_EQ(r.error, "broken pipe");
}

}  // namespace
}  // namespace vintrel::proxy::ws
