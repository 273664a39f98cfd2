/*
 * Checks a stream that sends its first write as the body of an HTTP upgrade request and removes
 * the head of the HTTP reply before passing bytes on. The tests put it over a ScriptedStream,
 * which supplies prepared reads, limits how much a write takes and records what was written. The
 * request prefix is built beforehand and can be shared by several streams, while the key and the
 * body length belong to a single request. After the first write and after the reply head, bytes
 * pass through unchanged in both directions.
 */
#include "proxy/obfs/http.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <string>

#include "support/memory_stream.h"
#include "support/run_task.h"

namespace vintrel::proxy::obfs {
namespace {

namespace asio = boost::asio;
using test::bytes;
using test::run_task;
using test::ScriptedStream;

std::string text(ConstByteSpan b) {
    return std::string(b.begin(), b.end());
}

// The stream owns the scripted one, so lower is a borrowed pointer that may be used only while
// stream is alive.
struct Written {
    std::unique_ptr<ObfsHttpStream> stream;
    ScriptedStream* lower;
};

// Each element of reads is the data of one lower read, so a test decides where the input is split.
// The default max_write sets no practical limit on a single write.
Written over_script(const SharedBytes& prefix, std::deque<Bytes> reads = {},
                    std::size_t max_write = SIZE_MAX) {
    auto lower = std::make_unique<ScriptedStream>(std::move(reads), max_write);
    // The pointer has to be taken before the move, which leaves the local unique_ptr empty.
    auto* raw = lower.get();
    return {std::make_unique<ObfsHttpStream>(std::move(lower), prefix), raw};
}

// The request head up to its key, as the server sees it.
const std::regex kRequest(
    "GET / HTTP/1\\.1\r\nHost: example\\.com\r\nUser-Agent: "
    "curl/7\\.([0-9]|[1-4][0-9]|50)\\.[01]\r\n"
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-Websocket-Key: ([A-Za-z0-9_-]{22}==)\r\n"
    "Content-Length: ([0-9]+)\r\n\r\n");

TEST(ObfsHttp, RequestCarriesTheFirstWriteAsItsBodyBehindAFreshKey) {
    const auto prefix = build_obfs_request_prefix("/", "example.com");
    EXPECT_TRUE(text(*prefix).starts_with("GET / HTTP/1.1\r\nHost: example.com\r\n"));
    asio::io_context io;
    std::string agents[2], keys[2];
    // Both turns use the same prefix but a new stream, which separates what is fixed in the prefix
    // from what is made per request.
    for (int i = 0; i < 2; ++i) {
        auto [s, lower] = over_script(prefix);
        auto n = run_task(io, s->write(bytes("hello")));
        ASSERT_TRUE(n);
        // The count covers the caller's five bytes only. Counting the head too would tell the
        // caller that more was taken than it gave.
        EXPECT_EQ(*n, 5u);
        const std::string wire = text(lower->written());
        std::smatch m;
        // match_continuous ties the match to the first byte, so nothing may precede the request.
        // Group 1 is part of the User-Agent version, which is why the key is group 2 and the
        // length group 3.
        ASSERT_TRUE(std::regex_search(wire, m, kRequest, std::regex_constants::match_continuous))
            << wire;
        EXPECT_EQ(m[3].str(), "5");
        // The pattern stops at the blank line, so whatever follows the matched length is the body.
        EXPECT_EQ(wire.substr(static_cast<std::size_t>(m.length(0))), "hello");
        agents[i] = wire.substr(0, wire.find("\r\nUpgrade"));
        keys[i] = m[2].str();
        // Later bytes pass unchanged; an empty write sends nothing.
        ASSERT_TRUE(run_task(io, s->write(bytes("more"))));
        ASSERT_TRUE(run_task(io, s->write({})));
        EXPECT_EQ(text(lower->written()), wire + "more");
    }
    EXPECT_EQ(agents[0], agents[1]);  // one User-Agent per handler
    EXPECT_NE(keys[0], keys[1]);
}

TEST(ObfsHttp, FirstWriteOfNothingOrOfMuchSendsOneWholeRequest) {
    const auto prefix = build_obfs_request_prefix("/", "example.com");
    asio::io_context io;
    // An empty first write must still send the head, with a Content-Length of 0. The large one
    // needs at least 25 lower writes, as 100000 / 4096 is a little over 24.
    for (std::size_t size : {std::size_t{0}, std::size_t{100000}}) {
        // The stream below takes little at a time: the write reports only once it took it all.
        auto [s, lower] = over_script(prefix, {}, 4096);
        const Bytes payload(size, 'p');
        auto n = run_task(io, s->write(payload));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, size);
        const std::string wire = text(lower->written());
        std::smatch m;
        ASSERT_TRUE(std::regex_search(wire, m, kRequest, std::regex_constants::match_continuous));
        EXPECT_EQ(m[3].str(), std::to_string(size));
        // The total is exactly head plus payload, so a partial write below may neither lose bytes
        // nor send some twice.
        EXPECT_EQ(wire.size(), static_cast<std::size_t>(m.length(0)) + size);
    }
}

TEST(ObfsHttp, ALowerStreamThatTakesNothingFailsTheWrite) {
    asio::io_context io;
    // With a limit of 0 the lower stream makes no progress. The write has to turn that into an
    // error, because retrying would loop forever.
    auto [s, lower] = over_script(build_obfs_request_prefix("/", "h"), {}, 0);
    auto n = run_task(io, s->write(bytes("x")));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrorKind::WriteZero);
}

TEST(ObfsHttp, ReplyHeadIsDroppedWithinItsRoom) {
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    // A head of exactly 1024 bytes, and one byte more.
    const std::string exact = "HTTP/1.1 101 OK\r\nX: " + std::string(1024 - 24, 'x') + "\r\n\r\n";
    // The fixed text takes 24 bytes: 17 for the status line with its line break, 3 for the header
    // name and 4 for the closing breaks. Adding 1000 x gives 1024.
    ASSERT_EQ(exact.size(), 1024u);
    const std::string over = "HTTP/1.1 101 OK\r\nX: " + std::string(1025 - 24, 'x') + "\r\n\r\n";
    struct Case {
        const char* what;
        // One string per lower read. The case in pieces splits the closing \r\n\r\n across three
        // reads, so the search for it must span them. With the head alone, the first read has to
        // go on to the next lower read, as returning 0 would look like the end of the stream.
        std::deque<std::string> reads;
        std::string first;  // the first read's bytes, or the error text
        bool fails;
    } cases[] = {
        {"head and body in one read", {head + "abc"}, "abc", false},
        {"head alone, body later", {head, "xyz"}, "xyz", false},
        {"head in pieces", {"HTTP/1.1 101\r", "\n\r", "\nq"}, "q", false},
        {"a head of exactly 1024 bytes", {exact, "z"}, "z", false},
        {"a head of 1025 bytes", {over, "z"}, "obfs response too large", true},
        {"1024 bytes without an end", {std::string(2000, 'a')}, "obfs response too large", true},
        {"an end after 10 bytes", {"HTTP/1.1 1"}, "obfs response too short", true},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        std::deque<Bytes> reads;
        for (const auto& r : c.reads) reads.push_back(bytes(r));
        auto [s, lower] = over_script(build_obfs_request_prefix("/", "h"), std::move(reads));
        // The buffer is larger than any expected body, so one read can return all of it.
        Bytes buf(4096);
        auto n = run_task(io, s->read(buf));
        if (c.fails) {
            ASSERT_FALSE(n) << c.what;
            EXPECT_EQ(n.error().message, c.first) << c.what;
            EXPECT_EQ(n.error().kind, ErrorKind::Other) << c.what;
        } else {
            ASSERT_TRUE(n) << c.what << ": " << n.error().message;
            EXPECT_EQ(text(ConstByteSpan(buf).first(*n)), c.first) << c.what;
            // Then the stream passes through to its end.
            EXPECT_EQ(run_task(io, s->read(buf)).value_or(99), 0u) << c.what;
        }
    }
}

// The head and all five bytes arrive in one lower read, but the caller takes at most two at a
// time. What is left has to be kept between calls, for example as ab, cd and e.
TEST(ObfsHttp, SmallReadsTakeTheBytesAfterTheHeadInOrder) {
    asio::io_context io;
    auto [s, lower] =
        over_script(build_obfs_request_prefix("/", "h"), {bytes("HTTP/1.1 101\r\n\r\nabcde")});
    Bytes buf(2);
    std::string got;
    for (int i = 0; i < 3; ++i) {
        auto n = run_task(io, s->read(buf));
        ASSERT_TRUE(n);
        got += text(ConstByteSpan(buf).first(*n));
    }
    EXPECT_EQ(got, "abcde");
}

}  // namespace
}  // namespace vintrel::proxy::obfs
