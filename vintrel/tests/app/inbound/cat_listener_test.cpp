/*
 * Drives the standard-input listener over pipes and a temporary file, then checks how it starts
 * from encoded settings. A test puts bytes into one pipe for StdioDatagram or StdioStream to read,
 * and takes what they wrote from the other, so both directions can be examined without the
 * process's own descriptors. Asynchronous calls go through test::run_task one after another on a
 * local io_context. The start tests build their inbound with cat_inbound and look at the returned
 * result or the log, without running the runner they get.
 */
#include "app/inbound/cat_listener.h"
#include "app/fakes.h"

#include "config/settings.h"

#include "support/memory_stream.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace vintrel;
using namespace vintrel::app;

namespace {

// Owns both ends of a pipe, with -1 marking an end already closed. The object under test is given
// the bare descriptor numbers, so a Pipe is declared before it and is destroyed after it.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        // The member becomes -1 before the close, so a test may close an end early and the
        // destructor then skips it. Closing the number twice could hit an unrelated descriptor
        // that had reused it.
        if (r >= 0) ::close(std::exchange(r, -1));
    }
    void close_write() {
        if (w >= 0) ::close(std::exchange(w, -1));
    }
    // This write blocks when the pipe is full, and the tests call it before any reader runs on the
    // same thread. The text must therefore fit in the pipe's free space; the largest here is 5000
    // bytes.
    void put(const std::string& s) const {
        ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Drains the pipe without waiting for its end: the loop stops on an empty pipe as well as on
    // end of input, so the write end may still be open.
    std::string take_available() const {
        std::string out;
        // F_SETFL replaces the whole set of status flags, so the old ones are kept both to add
        // O_NONBLOCK and to put them back afterwards.
        const int flags = ::fcntl(r, F_GETFL);
        ::fcntl(r, F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        for (;;) {
            auto n = ::read(r, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::fcntl(r, F_SETFL, flags);
        return out;
    }
};

const SocksAddr kTarget(*SocketAddr::parse("127.0.0.1:53"));

TEST(CatStdioDatagram, EachReadIsOneDatagramAndTheEndOfInputIsFatal) {
    boost::asio::io_context ctx;
    Pipe in, out;
    auto [recv, send] = StdioDatagram(ctx.get_executor(), kTarget, in.r, out.w).split();

    in.put("hello\n");
    Bytes buf(2048);
    auto p = test::run_task(ctx, recv->recv_from(buf));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + p->len), "hello\n");
    // Standard input has no peer, so the source is the default address without a stream id, and
    // the destination is the target given at construction.
    EXPECT_EQ(p->source.source_addr, SocketAddr{});
    EXPECT_FALSE(p->source.stream_id);
    EXPECT_EQ(p->destination, kTarget);

    // Longer than the buffer: several datagrams of at most the buffer's size.
    in.put(std::string(5000, 'x'));
    // With a 2048-byte buffer, 5000 bytes need at least three reads, for instance 2048, 2048 and
    // 904. Shorter reads are accepted too, and the limit of ten keeps a wrong count from looping
    // on.
    std::size_t total = 0;
    for (int i = 0; i < 10 && total < 5000; ++i) {
        auto q = test::run_task(ctx, recv->recv_from(buf));
        ASSERT_TRUE(q);
        EXPECT_LE(q->len, 2048u);
        EXPECT_GT(q->len, 0u);
        total += q->len;
    }
    EXPECT_EQ(total, 5000u);

    // With the last write end closed, the read finds the end of input. The datagram side reports
    // that as an error, whereas the stream side below returns a length of 0.
    in.close_write();
    auto end = test::run_task(ctx, recv->recv_from(buf));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, proxy::DatagramRecvError::Kind::Fatal);
    EXPECT_EQ(end.error().error.message, "end of standard input");

    // Replies are written exactly, with nothing between them.
    auto n = test::run_task(ctx, send->send_to(test::bytes("ab"), kTarget, SocketAddr{}));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    ASSERT_TRUE(test::run_task(ctx, send->send_to(test::bytes("cd"), kTarget, SocketAddr{})));
    EXPECT_TRUE(test::run_task(ctx, send->close()));
    EXPECT_EQ(out.take_available(), "abcd");
}

TEST(CatStdioStream, RelaysBothWaysAndLeavesTheDescriptorsBlocking) {
    boost::asio::io_context ctx;
    Pipe in, out;
    // Establishes that the descriptor starts out blocking, so that the checks after the inner
    // block mean something. That block ends the stream's life first, since the flags are examined
    // once it is gone.
    ASSERT_EQ(::fcntl(in.r, F_GETFL) & O_NONBLOCK, 0);
    {
        StdioStream s(ctx.get_executor(), in.r, out.w);
        in.put("ping");
        std::uint8_t buf[16];
        auto n = test::run_task(ctx, s.read(buf));
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf, buf + *n), "ping");
        ASSERT_TRUE(test::run_task(ctx, write_all(s, test::bytes("pong"))));
        in.close_write();
        n = test::run_task(ctx, s.read(buf));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0u);
        EXPECT_TRUE(test::run_task(ctx, s.shutdown()));
    }
    EXPECT_EQ(out.take_available(), "pong");
    EXPECT_EQ(::fcntl(in.r, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(out.w, F_GETFL) & O_NONBLOCK, 0);
}

// The relay's non-waiting forms: bytes when there are some, nothing (and no blocked thread) when
// the pipe is empty or full, the end of input as 0.
TEST(CatStdioStream, FastFormsNeverWait) {
    boost::asio::io_context ctx;
    Pipe in, out;
    StdioStream s(ctx.get_executor(), in.r, out.w);
    std::uint8_t buf[16];
    // The outer optional is empty when the call would have to wait. When it is set, it holds a
    // result that can itself be an error, hence the double test and the double dereference further
    // down.
    EXPECT_FALSE(s.try_read(buf));
    in.put("abc");
    auto n = s.try_read(buf);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(std::string(buf, buf + **n), "abc");
    EXPECT_FALSE(s.try_read(buf));

    // 1024 rounds of 4096 bytes offer 4 MiB in total, so the loop reaches a refusal before it runs
    // out of rounds.
    const Bytes chunk(4096, 'y');
    std::size_t written = 0;
    bool full = false;
    // A pipe holds at most 1 MiB by default; well past that it must have refused.
    for (int i = 0; i < 1024 && !full; ++i) {
        auto w = s.try_write(chunk, true);
        if (!w) {
            full = true;
            break;
        }
        ASSERT_TRUE(*w) << w->error().message;
        written += **w;
    }
    EXPECT_TRUE(full);
    // Equal sizes show that the accepted writes reported their true lengths and the refused one
    // left nothing behind. Draining also makes the room that the next write needs.
    EXPECT_EQ(out.take_available().size(), written);
    auto w = s.try_write(test::bytes("z"), false);
    ASSERT_TRUE(w && *w);
    EXPECT_EQ(out.take_available(), "z");

    in.close_write();
    n = s.try_read(buf);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 0u);
}

// On Linux epoll refuses regular files, so input redirected from a file cannot depend on readiness
// notification as a pipe can.
TEST(CatStdioStream, ReadsARegularFile) {
    boost::asio::io_context ctx;
    char path[] = "/tmp/vintrel-cat-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // The write leaves the file offset at 3; without the seek back to 0 the first read would
    // already be at the end.
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::lseek(fd, 0, SEEK_SET);
    Pipe out;
    {
        StdioStream s(ctx.get_executor(), fd, out.w);
        std::uint8_t buf[16];
        auto n = test::run_task(ctx, s.read(buf));
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(std::string(buf, buf + *n), "abc");
        n = test::run_task(ctx, s.read(buf));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0u);
    }
    ::close(fd);
    ::unlink(path);
}

}  // namespace

namespace {

// The address and port are the target and travel inside the encoded settings; the inbound's own
// address and port fields stay empty and 0.
config::InternalInbound cat_inbound(std::string network, std::string address, std::uint32_t port) {
    config::settings::InternalCatInboundSettings s;
    s.set_network(network);
    s.set_address(address);
    s.set_port(port);
    return config::InternalInbound{"cat", "cat", "", 0, config::encode_settings(s)};
}

TEST(CatListenerStart, ChecksNetworkAndTargetBeforeAnythingRuns) {
    struct Case {
        std::string network, address;
        std::uint32_t port;
        const char* error;  // "" for a runner
    };
    // Network names match in any case. The target must be a literal socket address: IPv6 needs
    // brackets, a host name is refused, and 70000 is above the largest port, 65535.
    const Case cases[] = {
        {"TCP", "127.0.0.1", 7, ""},
        {"Udp", "127.0.0.1", 53, ""},
        {"udp", "[::1]", 53, ""},
        {"sctp", "127.0.0.1", 7, "unknown network sctp"},
        {"tcp", "localhost", 7, "invalid socket address syntax"},
        {"tcp", "::1", 7, "invalid socket address syntax"},
        {"tcp", "127.0.0.1", 70000, "invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network + " " + c.address + " " + std::to_string(c.port));
        auto r = start_cat_listener(
            CatInboundListener{cat_inbound(c.network, c.address, c.port), nullptr, nullptr});
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // Settings that cannot be decoded fail the start too; the wording of that error is left open
    // here.
    auto bad = start_cat_listener(CatInboundListener{
        {"cat", "cat", "", 0, std::string("\xff\xff\xff", 3)}, nullptr, nullptr});
    EXPECT_FALSE(bad);
}

TEST(CatListenerStart, AnUnusableInboundSaysWhyInTheLog) {
    vintrel::testing::LogCapture capture;
    EXPECT_FALSE(start_cat_listener(
        CatInboundListener{cat_inbound("sctp", "127.0.0.1", 7), nullptr, nullptr}));
    EXPECT_FALSE(start_cat_listener(
        CatInboundListener{cat_inbound("tcp", "localhost", 7), nullptr, nullptr}));
    EXPECT_TRUE(start_cat_listener(
        CatInboundListener{cat_inbound("udp", "127.0.0.1", 53), nullptr, nullptr}));
    auto lines = capture.lines();
    std::vector<std::string> warnings;
    // Cutting after the first ": " drops everything up to the module name, because the "::" inside
    // that name is not followed by a space.
    for (const auto& l : lines)
        if (l.find(" WARN vintrel::app::inbound::cat_listener: ") != std::string::npos)
            warnings.push_back(l.substr(l.find(": ") + 2));
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "cat inbound [cat] not started: unknown network sctp",
                            "cat inbound [cat] not started: invalid socket address syntax"}));
    // The successful start comes last, so its message is the last one captured. It also shows that
    // the network name is logged when the listener is started, before its runner is run.
    EXPECT_EQ(capture.messages("vintrel::app::inbound::cat_listener").back(),
              "reading stdin to target udp:127.0.0.1:53");
}

}  // namespace
