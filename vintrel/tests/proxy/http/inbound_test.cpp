#include "proxy/http/inbound.h"

#include "proxy/http/head.h"

#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>

namespace vintrel::proxy::http {
namespace {

using namespace std::string_literals;
using test::bytes;
using test::ScriptedStream;

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The client's end as the handshake sees it; the script outlives the handshake, so what was
// written back can be checked after a failure too.
struct Borrowed final : ProxyStream {
    explicit Borrowed(std::shared_ptr<ScriptedStream> s) : s(std::move(s)) {}
    Task<Result<std::size_t>> read(ByteSpan b) override { return s->read(b); }
    std::optional<Result<std::size_t>> try_read(ByteSpan b) override { return s->try_read(b); }
    Task<Result<std::size_t>> write(ConstByteSpan b) override { return s->write(b); }
    Task<Result<void>> flush() override { return s->flush(); }
    Task<Result<void>> shutdown() override { return s->shutdown(); }
    boost::asio::ip::tcp::socket* splice_socket(SpliceSide) override { return socket; }
    std::shared_ptr<ScriptedStream> s;
    boost::asio::ip::tcp::socket* socket = nullptr;  // what it names for splicing
};

struct Handshake {
    std::shared_ptr<ScriptedStream> client;
    Result<InboundTransport> result;
    std::string written() const { return text(client->written()); }
};

// Runs the handshake over a client whose reads hand out `chunks` in order.
Handshake handshake(boost::asio::io_context& io, std::deque<Bytes> chunks,
                    boost::asio::ip::tcp::socket* socket = nullptr) {
    auto client = std::make_shared<ScriptedStream>(std::move(chunks));
    Session s = new_default_session();
    s.inbound_tag = "http";
    HttpInboundStreamHandler h;
    auto borrowed = std::make_unique<Borrowed>(client);
    borrowed->socket = socket;
    auto r = test::run_task(io, h.handle(std::move(s), std::move(borrowed)));
    return Handshake{client, std::move(r)};
}

Handshake handshake(boost::asio::io_context& io, const std::string& head) {
    return handshake(io, {bytes(head)});
}

enum class Reads { Awaited, NonBlockingFirst };

// Everything the returned stream hands out until its end, read with `buf_size` buffers; with
// NonBlockingFirst each read first tries the non-blocking form, as the relay does.
std::string read_all(boost::asio::io_context& io, ProxyStream& s, std::size_t buf_size = 4096,
                     Reads how = Reads::Awaited) {
    return test::run_task(io, [&]() -> Task<std::string> {
        std::string out;
        std::vector<std::uint8_t> buf(buf_size);
        for (int i = 0; i < 100000; ++i) {
            auto fast = how == Reads::NonBlockingFirst ? s.try_read(buf) : std::nullopt;
            if (!fast) fast = co_await s.read(buf);
            auto& n = *fast;
            if (!n || *n == 0) break;
            out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return out;
    }());
}

InboundStreamItem& item(Handshake& h) {
    return std::get<InboundStreamItem>(*h.result);
}

TEST(HttpInbound, ConnectIsAnsweredAndTunnels) {
    boost::asio::io_context io;
    auto h =
        handshake(io, {bytes("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"),
                       bytes("tunnel bytes")});
    ASSERT_TRUE(h.result) << h.result.error().message;
    EXPECT_EQ(h.written(), "HTTP/1.1 200 Connection established\r\n\r\n");
    auto& it = item(h);
    EXPECT_EQ(it.session.destination, SocksAddr::domain_unchecked("example.com", 443));
    EXPECT_EQ(it.session.inbound_tag, "http");
    EXPECT_EQ(read_all(io, *it.stream), "tunnel bytes");
}

TEST(HttpInbound, ConnectKeepsBytesSentAheadOfTheReply) {
    // A client may send its first tunnel bytes before it has read the reply; they are the
    // tunnel's first bytes, not something to throw away.
    boost::asio::io_context io;
    auto h =
        handshake(io, {bytes("CONNECT 1.2.3.4:443 HTTP/1.1\r\n\r\n\x16\x03\x01"), bytes("rest")});
    ASSERT_TRUE(h.result);
    auto& it = item(h);
    EXPECT_EQ(it.session.destination,
              SocksAddr(SocketAddr(boost::asio::ip::make_address("1.2.3.4"), 443)));
    EXPECT_EQ(read_all(io, *it.stream), "\x16\x03\x01rest");
}

// Answers always pass unchanged, so the client's socket is named for writing; for reading only in
// a tunnel once the bytes sent ahead of the reply were handed out, never for forwarded requests.
TEST(HttpInbound, NamesTheClientSocketOnlyWhereBytesPassUnchanged) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    auto tunnel = handshake(io, {bytes("CONNECT 1.2.3.4:443 HTTP/1.1\r\n\r\nearly")}, &socket);
    ASSERT_TRUE(tunnel.result);
    auto& t = *item(tunnel).stream;
    EXPECT_EQ(t.splice_socket(SpliceSide::Write), &socket);
    EXPECT_EQ(t.splice_socket(SpliceSide::Read), nullptr);
    std::array<std::uint8_t, 16> buf;
    auto n = t.try_read(buf);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 5u);
    EXPECT_EQ(t.splice_socket(SpliceSide::Read), &socket);

    auto forward = handshake(io, {bytes("GET http://a.test/ HTTP/1.1\r\n\r\n")}, &socket);
    ASSERT_TRUE(forward.result);
    auto& f = *item(forward).stream;
    EXPECT_EQ(f.splice_socket(SpliceSide::Write), &socket);
    EXPECT_EQ(read_all(io, f, 4096, Reads::NonBlockingFirst),
              "GET / HTTP/1.1\r\nhost: a.test:80\r\n\r\n");
    EXPECT_EQ(f.splice_socket(SpliceSide::Read), nullptr);
}

TEST(HttpInbound, ForwardedHeadsAreRewrittenToOriginForm) {
    struct Case {
        std::string head;
        std::string destination;  // format_socks_addr
        std::string rewritten;
    };
    const Case cases[] = {
        {"GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nAccept: text/html\r\n\r\n",
         "example.com:80",
         "GET /a?b=1 HTTP/1.1\r\nHost: example.com:80\r\nAccept: text/html\r\n\r\n"},
        {"GET http://example.com HTTP/1.1\r\n\r\n", "example.com:80",
         "GET / HTTP/1.1\r\nhost: example.com:80\r\n\r\n"},
        {"GET https://example.com/ HTTP/1.1\r\n\r\n", "example.com:443",
         "GET / HTTP/1.1\r\nhost: example.com:443\r\n\r\n"},
        {"GET ftp://example.com:21/ HTTP/1.1\r\n\r\n", "example.com:21",
         "GET / HTTP/1.1\r\nhost: example.com:21\r\n\r\n"},
        {"GET http://example.com:8080/a/b?c=d HTTP/1.1\r\n\r\n", "example.com:8080",
         "GET /a/b?c=d HTTP/1.1\r\nhost: example.com:8080\r\n\r\n"},
        // A scheme makes it a forward, whatever the method.
        {"CONNECT http://example.com:443/ HTTP/1.1\r\n\r\n", "example.com:443",
         "CONNECT / HTTP/1.1\r\nhost: example.com:443\r\n\r\n"},
        {"GET http://example.com/\r\n\r\n", "example.com:80",
         "GET / HTTP/1.1\r\nhost: example.com:80\r\n\r\n"},
        {"GET http://example.com/ HTTP/1.0\r\n\r\n", "example.com:80",
         "GET / HTTP/1.0\r\nhost: example.com:80\r\n\r\n"},
        {"GET http://example.com/ HTTP/1.1\r\nX-A :  v  \r\nno colon here\r\n\r\n",
         "example.com:80", "GET / HTTP/1.1\r\nX-A: v\r\nhost: example.com:80\r\n\r\n"},
        // Header bytes travel as they came, UTF-8 or not (a Latin-1 file name).
        {"GET http://example.com/ HTTP/1.1\r\nX-A: \xff\r\nContent-Disposition: f=caf\xe9.txt\r\nAccept: */*\r\n\r\n",
         "example.com:80",
         "GET / HTTP/1.1\r\nX-A: \xff\r\nContent-Disposition: f=caf\xe9.txt\r\nAccept: */*\r\nhost: example.com:80\r\n\r\n"},
        // Hop-by-hop headers stay on the client's link: the proxy credentials never reach a site.
        {"GET http://example.com/ HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nx-hop: 2\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\n"
         "Proxy-Authenticate: x\r\nAccept: */*\r\n\r\n",
         "example.com:80", "GET / HTTP/1.1\r\nAccept: */*\r\nhost: example.com:80\r\n\r\n"},
        // The origin still learns that the connection ends after this request.
        {"GET http://example.com/ HTTP/1.1\r\nConnection: Keep-Alive, X-Hop\r\nX-Hop: 1\r\nConnection: close\r\n\r\n",
         "example.com:80", "GET / HTTP/1.1\r\nConnection: close\r\nhost: example.com:80\r\n\r\n"},
        // Connection cannot take away what frames the request or names its host.
        {"POST http://example.com/ HTTP/1.1\r\nHost: x\r\nConnection: Content-Length, Host, transfer-encoding\r\n"
         "Content-Length: 0\r\n\r\n",
         "example.com:80", "POST / HTTP/1.1\r\nHost: example.com:80\r\nContent-Length: 0\r\n\r\n"},
        // A protocol switch keeps its Upgrade header and the upgrade token of Connection.
        {"GET http://example.com/ws HTTP/1.1\r\nConnection: keep-alive\r\nConnection: X-A, Upgrade\r\nX-A: 1\r\n"
         "Upgrade: websocket\r\n\r\n",
         "example.com:80",
         "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nhost: example.com:80\r\n\r\n"},
        {"GET http://example.com/ HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "example.com:80",
         "GET / HTTP/1.1\r\nHost: example.com:80\r\nhost: b\r\n\r\n"},
        {"GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", "[::1]:8080",
         "GET /x HTTP/1.1\r\nhost: [::1]:8080\r\n\r\n"},
        {"GET http://127.0.0.1:8080?q HTTP/1.1\r\n\r\n", "127.0.0.1:8080",
         "GET /?q HTTP/1.1\r\nhost: 127.0.0.1:8080\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        boost::asio::io_context io;
        auto h = handshake(io, c.head);
        ASSERT_TRUE(h.result) << h.result.error().message;
        EXPECT_EQ(h.written(), "");
        auto& it = item(h);
        EXPECT_EQ(format_socks_addr(it.session.destination), c.destination);
        EXPECT_EQ(read_all(io, *it.stream), c.rewritten);
    }
}

TEST(HttpInbound, RefusesWhatIsNotAProxyRequest) {
    const std::string heads[] = {
        "CONNECT example.com HTTP/1.1\r\n\r\n",  // no port
        "GET ftp://example.com/ HTTP/1.1\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\n\r\n",
        "GET example.com:80 HTTP/1.1\r\n\r\n",
        "\r\n\r\n",
        "G(T http://example.com/ HTTP/1.1\r\n\r\n",
        "GET http://example.com:99999/ HTTP/1.1\r\n\r\n",
        "GET http:///path HTTP/1.1\r\n\r\n",
        "\x16\x03\x01\x02\x05\x01\x07\x01\xfc\x03\x03\r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        boost::asio::io_context io;
        auto h = handshake(io, head);
        ASSERT_FALSE(h.result);
        EXPECT_EQ(h.result.error().message, "bad request");
        EXPECT_EQ(h.written(), "");
    }
}

// A head that an origin could split or frame otherwise than the proxy does is answered with 400 and
// closed, as a standard proxy does; one ended by bare LFs alone is refused as soon as it is seen.
TEST(HttpInbound, AmbiguousHeadsAreRefusedWith400) {
    const std::string heads[] = {
        "GET http://a.test/ HTTP/1.1\n\n",
        "GET http://a.test/ HTTP/1.1\r\nHost: a.test\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nX: a\nTransfer-Encoding: chunked\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\nHost: a.test\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nX: a\rTransfer-Encoding: chunked\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nX: a\0b\r\n\r\n"s,
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n",
        // Two lengths, or one that is no plain number: the origin could frame the body by another.
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd",
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc",
        "POST http://a.test/ HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc",
        // A final coding other than chunked leaves the body without an end (RFC 9112, 6.3).
        "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(::testing::PrintToString(head));
        boost::asio::io_context io;
        // Reading on fails otherwise than a refusal: it must come from the bytes seen so far.
        auto client = std::make_shared<ScriptedStream>(std::deque<Bytes>{bytes(head)}, SIZE_MAX,
                                                       IoError::other("read past the head"));
        HttpInboundStreamHandler h;
        auto r =
            test::run_task(io, h.handle(new_default_session(), std::make_unique<Borrowed>(client)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "bad request");
        EXPECT_EQ(text(client->written()),
                  "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    // Bytes after the blank line are body, not head: a bare LF there is nobody's business here.
    // The same length twice is one length.
    boost::asio::io_context io;
    auto same = handshake(
        io, "POST http://a.test/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_TRUE(same.result) << same.result.error().message;
    EXPECT_EQ(
        read_all(io, *item(same).stream),
        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\nhost: a.test:80\r\n\r\nx");
    auto h = handshake(io, "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\n\r\na\nb");
    ASSERT_TRUE(h.result) << h.result.error().message;
    EXPECT_EQ(read_all(io, *item(h).stream),
              "POST / HTTP/1.1\r\nContent-Length: 3\r\nhost: a.test:80\r\n\r\na\nb");
}

TEST(HttpInbound, HeadLimitsAndEarlyEnd) {
    boost::asio::io_context io;
    // One byte per read: found as soon as the terminator is complete.
    std::deque<Bytes> one_by_one;
    for (char c : std::string("GET http://a.test/ HTTP/1.1\r\n\r\n"))
        one_by_one.push_back(Bytes{std::uint8_t(c)});
    one_by_one.push_back(bytes("body"));
    auto h = handshake(io, one_by_one);
    ASSERT_TRUE(h.result);
    EXPECT_EQ(read_all(io, *item(h).stream), "GET / HTTP/1.1\r\nhost: a.test:80\r\n\r\n");

    // The end of the stream before the blank line ends the handshake.
    EXPECT_FALSE(handshake(io, "GET http://a.test/ HTTP/1.1\r\nHost: a").result);

    // A head larger than 64 KiB ends it too, answered 431 (not just closed: the client would see
    // a reset), as is one of 100,000 header lines that goes on after the answer.
    std::string huge = "GET http://a.test/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x');
    std::string lines = "GET http://a.test/ HTTP/1.1\r\n";
    for (int i = 0; i < 100000; ++i) lines += "X-Header-Line: 1\r\n";
    for (const auto& head : {huge, lines}) {
        auto client =
            std::make_shared<ScriptedStream>(std::deque<Bytes>{bytes(head), bytes("\r\n\r\n")});
        HttpInboundStreamHandler handler;
        auto big = test::run_task(
            io, handler.handle(new_default_session(), std::make_unique<Borrowed>(client)));
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().message, "request head too large");
        EXPECT_EQ(text(client->written()),
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
    }

    // A name of 256 bytes cannot be a destination.
    EXPECT_FALSE(
        handshake(io, "CONNECT " + std::string(256, 'a') + ":443 HTTP/1.1\r\n\r\n").result);
    EXPECT_TRUE(handshake(io, "CONNECT " + std::string(255, 'a') + ":443 HTTP/1.1\r\n\r\n").result);
}

// A head that trickles in is cut at the head time, whatever the accept time-out; heads under way
// are bounded per network and over the node, and one past a bound fails at once; a refused client
// that goes on sending is cut at the drain's time.
TEST(HttpInbound, HeadsUnderWayHaveATimeAndABound) {
    boost::asio::io_context io;
    auto bound = std::make_shared<chain::HandshakeBound>(
        chain::HandshakeBound::Limits{.per_address = 8, .per_network = 2, .per_node = 3});
    const HttpInboundStreamHandler handler(bound, std::chrono::seconds(1));
    struct Case {
        const char* source;
        bool refused;  // at once, at the bound
    };
    const Case cases[] = {
        {"10.0.0.1", false}, {"10.0.0.2", false}, {"10.0.0.3", true},  // the /24's two
        {"10.0.1.1", false}, {"10.0.2.1", true},                       // the node's three
    };
    std::vector<ProxyStreamPtr> clients;
    std::vector<std::optional<Result<InboundTransport>>> results(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto [near, far] = test::make_memory_pipe(io.get_executor(), 1 << 16);
        clients.push_back(std::move(far));
        Session s = new_default_session();
        s.source = SocketAddr(boost::asio::ip::make_address(cases[i].source), 4000);
        boost::asio::co_spawn(
            io,
            [](const HttpInboundStreamHandler& h, Session s, ProxyStreamPtr near, ProxyStream& far,
               std::optional<Result<InboundTransport>>& out) -> Task<void> {
                (void)co_await write_all(far, bytes("GET http://a.test/ HTTP/1.1\r\nX: 1"));
                out = co_await h.handle(std::move(s), std::move(near));
            }(handler, std::move(s), std::move(near), *clients.back(), results[i]),
            boost::asio::detached);
    }
    // Nothing but the head time is waited for: the refusals come before any of it has passed.
    io.restart();
    io.poll();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].source);
        EXPECT_EQ(results[i].has_value(), cases[i].refused);
        if (results[i]) {
            ASSERT_FALSE(*results[i]);
            EXPECT_EQ(results[i]->error().message, "too many request heads in progress");
        }
    }
    EXPECT_EQ(bound->in_handshake(), 3u);
    auto all_in = [&] {
        return std::ranges::all_of(results, [](auto& r) { return r.has_value(); });
    };
    for (int i = 0; i < 500 && !all_in(); ++i) io.run_one_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].refused) continue;
        SCOPED_TRACE(cases[i].source);
        ASSERT_TRUE(results[i]);
        ASSERT_FALSE(*results[i]);
        EXPECT_EQ(results[i]->error().message, "timed out reading the request head");
    }
    EXPECT_EQ(bound->in_handshake(), 0u);
    EXPECT_EQ(bound->in_handshake_of_network(boost::asio::ip::make_address("10.0.0.9")), 0u);

    // Answered 431, the client keeps its connection open and sends no more: cut at the drain's
    // time, not held until the accept time-out.
    auto [near, far] = test::make_memory_pipe(io.get_executor(), 1 << 20);
    const HttpInboundStreamHandler patient(bound, std::chrono::hours(1));
    auto big = test::run_task(
        io,
        [](const HttpInboundStreamHandler& h, ProxyStreamPtr near,
           ProxyStream& far) -> Task<Result<InboundTransport>> {
            (void)co_await write_all(
                far, bytes("GET http://a.test/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x')));
            co_return co_await h.handle(new_default_session(), std::move(near));
        }(patient, std::move(near), *far),
        std::chrono::seconds(30));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "request head too large");
    EXPECT_EQ(bound->in_handshake(), 0u);
}

TEST(HttpInbound, PendingBytesComeFirstInCallerSizedPieces) {
    boost::asio::io_context io;
    // 100 bytes of head, no early bytes; 16-byte reads hand out 16 x 6 + 4, then the connection.
    std::string path(100 - std::string("GET  HTTP/1.1\r\nhost: a.test:80\r\n\r\n").size(), 'p');
    path[0] = '/';
    auto h = handshake(io, {bytes("GET http://a.test" + path + " HTTP/1.1\r\n\r\n"),
                            bytes("GET http://a.test/2 HTTP/1.1\r\n\r\n")});
    ASSERT_TRUE(h.result);
    auto& s = *item(h).stream;
    auto sizes = test::run_task(io, [&]() -> Task<std::vector<std::size_t>> {
        std::vector<std::size_t> out;
        std::array<std::uint8_t, 16> buf;
        for (int i = 0; i < 8; ++i) out.push_back(*co_await s.read(buf));
        co_return out;
    }());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 16, 16, 16, 16, 4, 16}));
}

TEST(HttpInbound, EarlyBodyBytesFollowTheHead) {
    boost::asio::io_context io;
    auto h = handshake(
        io, {bytes("POST http://a.test/up HTTP/1.1\r\nContent-Length: 14\r\n\r\n0123456789"),
             bytes("abcd")});
    ASSERT_TRUE(h.result);
    EXPECT_EQ(read_all(io, *item(h).stream),
              "POST /up HTTP/1.1\r\nContent-Length: 14\r\nhost: a.test:80\r\n\r\n0123456789abcd");
}

// Later requests on one forwarded connection.
TEST(HttpInbound, KeepAliveRewritesLaterRequestsForTheSameServer) {
    struct Case {
        const char* name;
        std::deque<Bytes> chunks;
        std::string expected;
    };
    const std::string h1 = "GET / HTTP/1.1\r\nHost: a.test:80\r\n\r\n";
    std::vector<Case> cases = {
        {"two gets, one chunk each",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes("GET http://a.test/two HTTP/1.1\r\nHost: a.test\r\n\r\n")},
         h1 + "GET /two HTTP/1.1\r\nHost: a.test:80\r\n\r\n"},
        {"pipelined in one read, with blank lines between",
         {bytes(
             "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n\r\nGET http://A.TEST:80/3 HTTP/1.1\r\n\r\n")},
         h1 + "GET /3 HTTP/1.1\r\nhost: A.TEST:80\r\n\r\n"},
        {"content-length body that looks like a request",
         {bytes("POST http://a.test/ HTTP/1.1\r\nContent-Length: 32\r\n\r\n"),
          bytes("GET http://b.test/ HTTP/1.1\r\n\r\n"), bytes("x"),
          bytes("GET http://a.test/after HTTP/1.1\r\n\r\n")},
         "POST / HTTP/1.1\r\nContent-Length: 32\r\nhost: a.test:80\r\n\r\nGET http://b.test/ HTTP/1.1\r\n\r\nx"
         "GET /after HTTP/1.1\r\nhost: a.test:80\r\n\r\n"},
        {"chunked body split across reads, with trailers",
         {bytes("POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"),
          bytes("lo\r\nA;ext=1\r\n0123456789\r\n0\r\nX-T: 1\r\n"),
          bytes("\r\nGET http://a.test/n HTTP/1.1\r\n\r\n")},
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nhost: a.test:80\r\n\r\n5\r\nhello\r\nA;ext=1\r\n0123456789\r\n"
         "0\r\nX-T: 1\r\n\r\nGET /n HTTP/1.1\r\nhost: a.test:80\r\n\r\n"},
        {"another host ends the upload",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes("GET http://b.test/secret HTTP/1.1\r\n\r\n"),
          bytes("GET http://a.test/ HTTP/1.1\r\n\r\n")},
         h1},
        {"another port ends the upload",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes("GET http://a.test:81/ HTTP/1.1\r\n\r\n")},
         h1},
        {"a later CONNECT or origin-form request ends the upload",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes("GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n")},
         h1},
        {"garbage after the first request ends the upload",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes("\x01\x02\x03\r\n\r\n")},
         h1},
        {"a later head with two lengths ends the upload",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes(
              "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
          bytes("GET http://a.test/ HTTP/1.1\r\n\r\n")},
         h1},
        {"an upgraded connection passes through unchanged",
         {bytes(
              "GET http://a.test/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05"),
          bytes("GET http://b.test/ HTTP/1.1\r\n\r\n")},
         "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nhost: a.test:80\r\n\r\n\x81\x05"
         "GET http://b.test/ HTTP/1.1\r\n\r\n"},
        {"later heads lose their hop-by-hop headers too",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes(
              "GET http://a.test/2 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nConnection: X-B\r\nX-B: 1\r\n\r\n")},
         h1 + "GET /2 HTTP/1.1\r\nhost: a.test:80\r\n\r\n"},
        {"a later head with a bare LF ends the upload",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes("GET http://a.test/2 HTTP/1.1\r\nX: 1\nContent-Length: 5\r\n\r\nhello")},
         h1},
        {"a later head with both length headers ends the upload",
         {bytes("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          bytes(
              "POST http://a.test/2 HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")},
         h1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto how : {Reads::Awaited, Reads::NonBlockingFirst}) {
            for (std::size_t buf : {std::size_t{3}, std::size_t{4096}}) {
                boost::asio::io_context io;
                auto h = handshake(io, c.chunks);
                ASSERT_TRUE(h.result) << h.result.error().message;
                EXPECT_EQ(read_all(io, *item(h).stream, buf, how), c.expected)
                    << "buffer " << buf << (how == Reads::Awaited ? "" : ", non-blocking first");
            }
        }
    }
}

TEST(HttpInbound, ResponsesPassThroughUnchanged) {
    boost::asio::io_context io;
    auto [client, proxy_side] = test::make_memory_pipe(io.get_executor(), 1024);
    HttpInboundStreamHandler h;
    auto got = test::run_task(io, [&]() -> Task<std::string> {
        co_await write_all(*client, bytes("GET http://a.test/ HTTP/1.1\r\n\r\n"));
        auto r = co_await h.handle(new_default_session(), std::move(proxy_side));
        auto& s = *std::get<InboundStreamItem>(*r).stream;
        co_await write_all(s, bytes("HTTP/1.1 200 OK\r\n\r\n"));
        co_await s.shutdown();
        std::string out;
        std::array<std::uint8_t, 64> buf;
        while (true) {
            auto n = co_await client->read(buf);
            if (!n || *n == 0) break;
            out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return out;
    }());
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n");
}

}  // namespace
}  // namespace vintrel::proxy::http
