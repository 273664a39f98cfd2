#include "proxy/http/head.h"

#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace vintrel::proxy::http {
namespace {

using namespace std::string_literals;
using test::bytes;
using test::ScriptedStream;
using Outcome = ReadHead::Outcome;

// The head reader under a bound of 32 bytes, over a client whose reads hand out the pieces in
// order and then fail: each outcome must come from the bytes seen so far, never from reading on.
TEST(HttpHead, ReaderFindsTheEndOrRefusesFromTheBytesSeen) {
    constexpr std::size_t kBound = 32;
    const std::string at_bound = "GET / HTTP/1.1\r\nX: " + std::string(kBound - 19, 'x');
    struct Case {
        std::deque<Bytes> pieces;
        Outcome outcome;
        std::size_t head_len = 0;  // Whole only
        std::string bytes;         // every byte read, for Whole
    } cases[] = {
        {{bytes("GET / HTTP/1.1\r\n\r\nbody")}, Outcome::Whole, 14, "GET / HTTP/1.1\r\n\r\nbody"},
        // The terminator split across reads, one byte at a time: found at its fourth byte.
        {{bytes("GET / HTTP/1.1\r"), bytes("\n"), bytes("\r"), bytes("\n"), bytes("more")},
         Outcome::Whole,
         14,
         "GET / HTTP/1.1\r\n\r\n"},
        {{bytes(at_bound + "\r\n\r\n")}, Outcome::Whole, kBound, at_bound + "\r\n\r\n"},
        {{bytes(at_bound + "y\r\n\r\n")}, Outcome::TooLarge},
        // No terminator in sight: too large once the head alone is past the bound.
        {{bytes(at_bound + "y\r\n\r")}, Outcome::TooLarge},
        {{bytes("GET / HTTP/1.1\n\n")}, Outcome::Bad},
        {{bytes("GET / HTTP/1.1\r\nX: a\nY: b\r\n\r\n")}, Outcome::Bad},
        {{bytes("GET / HTTP/1.1\r\nX: a\rY: b\r\n\r\n")}, Outcome::Bad},
        {{bytes("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s)}, Outcome::Bad},
        {{bytes("GET / HTTP/1.1\r\n\r"), bytes("X")}, Outcome::Bad},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pieces.front()));
        boost::asio::io_context io;
        ScriptedStream client(std::move(c.pieces), SIZE_MAX, IoError::other("read past the head"));
        auto r = test::run_task(io, read_head(client, kBound));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->outcome, c.outcome);
        if (c.outcome != Outcome::Whole) continue;
        EXPECT_EQ(r->head_len, c.head_len);
        EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), c.bytes);
    }

    // The end of the stream before the blank line, and a read error, end the read.
    boost::asio::io_context io;
    ScriptedStream ended({bytes("GET / HTTP/1.1\r\nHost: a")});
    auto r = test::run_task(io, read_head(ended, kBound));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, Outcome::Ended);
    ScriptedStream failing({bytes("GET / HT")}, SIZE_MAX, IoError::other("reset"));
    auto e = test::run_task(io, read_head(failing, kBound));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "reset");
}

TEST(HttpHead, Tokens) {
    for (std::string_view good : {"GET", "X-Forwarded-For", "a", "!#$%&'*+-.^_`|~09azAZ"})
        EXPECT_TRUE(is_token(good)) << good;
    for (std::string_view bad : {"", "Bad Name", "X:", "a\tb", "(x)", "\xc3\xa9", "a/b", "{}"})
        EXPECT_FALSE(is_token(bad)) << bad;
}

TEST(HttpHead, RequestTargetForms) {
    auto t = parse_request_target("http://user@Example.com:8080/p?q#frag");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->form, RequestTarget::Form::Absolute);
    EXPECT_EQ(t->host, "Example.com");
    EXPECT_EQ(t->port, 8080);
    EXPECT_EQ(t->path_and_query, "/p?q");
    EXPECT_EQ(parse_request_target("*")->form, RequestTarget::Form::Asterisk);
    EXPECT_EQ(parse_request_target("/a")->form, RequestTarget::Form::Origin);
    EXPECT_EQ(parse_request_target("[::1]:443")->host, "[::1]");
    for (const char* bad :
         {"", "a b", "[::1", "a:b:c", "host:port", "http://", "x.test/path", "http://h:1:2/"}) {
        EXPECT_FALSE(parse_request_target(bad)) << bad;
    }
}

}  // namespace
}  // namespace vintrel::proxy::http
