/*
 * Checks the per-connection byte counters, from wrapping a stream or datagram to the one log line
 * written when it ends. track_stream and track_datagram return a wrapper and add an entry to
 * m.counters; the wrapper then updates that entry's cells as data passes. An entry is finished
 * once both its sending and receiving sides are marked complete, by an orderly end or by the
 * wrapper being destroyed. Nothing is logged or removed at that moment: report_finished has to be
 * called to sweep the list, which is why the tests call it after each step and look at the list
 * size.
 */
#include "app/stat_manager.h"

#include "app/fakes.h"

#include <gtest/gtest.h>

namespace vintrel::app {
namespace {

using testing::bytes_of;
using testing::LogCapture;
using testing::run_task;
using testing::ScriptedStream;

constexpr const char* kTarget = "vintrel::app::stat_manager";

// Fills the fields that reappear in the report line: source address without its port, network,
// inbound tag, outbound tag and destination. The host must parse, as the result is dereferenced
// unchecked.
Session session_to(const std::string& host, std::uint16_t port,
                   const std::string& outbound = "Direct") {
    Session s;
    s.source = SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 50000);
    s.destination = *socks_addr_from_host_port(host, port);
    s.inbound_tag = "http";
    s.outbound_tag = outbound;
    return s;
}

// Takes one stream through partial writes, failures and a two-sided close, and checks that the
// entry stays until the second side has ended.
TEST(StatManager, StreamCountsBothWaysAndIsReportedOnceBothEnded) {
    boost::asio::io_context io;
    LogCapture log;
    StatManager m;
    auto inner =
        std::make_unique<ScriptedStream>(std::vector<Bytes>{bytes_of("hello"), bytes_of("!")});
    // Ownership moves into the tracked wrapper below, so this pointer is valid only while s is
    // alive. It lets the test change the fake's behaviour midway.
    auto* raw = inner.get();
    raw->max_write = 3;  // a write of n that reports m < n adds m
    auto s = m.track_stream(std::move(inner), session_to("origin.test", 8080));
    Bytes buf(64);
    Bytes req = bytes_of("GET /");
    EXPECT_EQ(*run_task(io, s->read(buf)), 5u);
    EXPECT_EQ(*run_task(io, s->read(buf)), 1u);
    EXPECT_EQ(*run_task(io, s->write(req)), 3u);
    // A vectored write uses the plain write with the first non-empty buffer only.
    Bytes two = bytes_of("ab"), three = bytes_of("cde");
    std::vector<ConstByteSpan> bufs{ConstByteSpan(), ConstByteSpan(two), ConstByteSpan(three)};
    // The empty span is skipped and "ab" is written; "cde" is left for the caller to send again.
    // The sent total is now 3 + 2 = 5.
    EXPECT_EQ(*run_task(io, s->write_vectored(bufs)), 2u);
    EXPECT_FALSE(s->is_write_vectored());
    EXPECT_EQ(testing::text_of(raw->written), "GETab");

    // Failures add nothing and mark nothing.
    raw->write_error = IoError::other("down");
    EXPECT_FALSE(run_task(io, s->write(req)));
    raw->shutdown_error = IoError::other("down");
    EXPECT_FALSE(run_task(io, s->shutdown()));
    // Neither side has been marked, so the sweep must leave the entry alone.
    m.report_finished();
    EXPECT_EQ(m.counters.size(), 1u);

    // The destination's end marks the receiving side; the relay's shutdown the sending side.
    EXPECT_EQ(*run_task(io, s->read(buf)), 0u);
    EXPECT_TRUE(m.counters[0].cells->recv_completed);
    EXPECT_FALSE(m.counters[0].cells->send_completed);
    m.report_finished();
    EXPECT_EQ(m.counters.size(), 1u);
    // Clearing the error lets the same shutdown succeed, and that success is what marks the
    // sending side.
    raw->shutdown_error.reset();
    ASSERT_TRUE(run_task(io, s->shutdown()));
    m.report_finished();
    EXPECT_TRUE(m.counters.empty());
    auto lines = log.messages(kTarget);
    ASSERT_EQ(lines.size(), 1u);
    // The first number is bytes sent, 3 + 2, and the second is bytes received, 5 + 1. The failed
    // write left no trace in either.
    EXPECT_EQ(lines[0], "[127.0.0.1] [tcp] [http] [Direct] [origin.test:8080] [5] [6] [END]");
}

// Bytes the relay moved past the stream in the kernel count as read and written; a spliced end
// of stream marks the receiving side.
TEST(StatManager, BytesMovedPastTheStreamCountAsReadAndWritten) {
    StatManager m;
    auto s = m.track_stream(std::make_unique<ScriptedStream>(), session_to("origin.test", 8080));
    EXPECT_EQ(s->splice_socket(SpliceSide::Read), nullptr);  // the inner stream's own answer
    s->spliced(SpliceSide::Read, 4096);
    s->spliced(SpliceSide::Write, 100);
    const auto& cells = *m.counters[0].cells;
    EXPECT_EQ(cells.bytes_recvd.load(), 4096u);
    EXPECT_EQ(cells.bytes_sent.load(), 100u);
    EXPECT_FALSE(cells.recv_completed);
    // A count of zero stands for the end of the stream, just as a read of zero bytes does.
    s->spliced(SpliceSide::Read, 0);
    EXPECT_TRUE(cells.recv_completed);
}

// Destroying the wrapper marks both sides at once, so a connection that never saw an orderly end
// is still reported.
TEST(StatManager, ReleasedStreamIsFinishedWithTheBytesSoFar) {
    boost::asio::io_context io;
    LogCapture log;
    StatManager m;
    Session sess = session_to("192.0.2.1", 443, "Proxy");
    // When set, this address takes the place of the source in the report, so the line shows
    // 2001:db8::7 and not 127.0.0.1.
    sess.forwarded_source = boost::asio::ip::make_address("2001:db8::7");
    auto s =
        m.track_stream(std::make_unique<ScriptedStream>(std::vector<Bytes>{bytes_of("abc")}), sess);
    Bytes buf(8);
    ASSERT_TRUE(run_task(io, s->read(buf)));
    s.reset();  // the relay failed and dropped it
    m.report_finished();
    EXPECT_TRUE(m.counters.empty());
    auto lines = log.messages(kTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[2001:db8::7] [tcp] [http] [Proxy] [192.0.2.1:443] [0] [3] [END]");
}

// Reports up to 4 bytes without writing to the buffer; the counters depend on the returned length
// alone.
class FakeRecv : public proxy::OutboundDatagramRecvHalf {
public:
    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        co_return std::pair{std::min<std::size_t>(4, buf.size()),
                            *socks_addr_from_host_port("192.0.2.53", 53)};
    }
};
class FakeSend : public proxy::OutboundDatagramSendHalf {
public:
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr&) override {
        co_return buf.size();
    }
    Task<Result<void>> close() override { co_return Result<void>{}; }
};
class FakeDatagram : public proxy::OutboundDatagram {
public:
    std::pair<proxy::OutboundDatagramRecvHalfPtr, proxy::OutboundDatagramSendHalfPtr> split()
        override {
        return {std::make_unique<FakeRecv>(), std::make_unique<FakeSend>()};
    }
};

// For a datagram each half stands for one direction, and releasing a half is what completes its
// side.
TEST(StatManager, DatagramStaysUntilBothHalvesAreReleased) {
    boost::asio::io_context io;
    LogCapture log;
    StatManager m;
    Session sess = session_to("192.0.2.53", 53);
    sess.network = Network::Udp;
    auto d = m.track_datagram(std::make_unique<FakeDatagram>(), sess);
    auto [r, s] = d->split();
    // The halves must go on working and counting after the datagram they came from is gone.
    d.reset();
    Bytes buf(16), q = bytes_of("query!");
    ASSERT_TRUE(run_task(io, s->send_to(q, sess.destination)));
    ASSERT_TRUE(run_task(io, r->recv_from(buf)));
    ASSERT_TRUE(run_task(io, s->close()));  // close marks nothing
    m.report_finished();
    EXPECT_EQ(m.counters.size(), 1u);
    // Completes the receiving side only, so the next sweep still keeps the entry for the sending
    // half.
    r.reset();
    m.report_finished();
    EXPECT_EQ(m.counters.size(), 1u);
    s.reset();
    m.report_finished();
    EXPECT_TRUE(m.counters.empty());
    // "query!" gives 6 bytes sent, and FakeRecv reports 4 received.
    EXPECT_EQ(log.messages(kTarget),
              std::vector<std::string>{
                  "[127.0.0.1] [udp] [http] [Direct] [192.0.2.53:53] [6] [4] [END]"});
}

// The sweep fills a freed place with the last entry, so it has to look at the same index again.
// From [a, b, c] with a and c finished it reports a, moves c to the front, reports c, and is left
// with [b].
TEST(StatManager, PassMovesTheLastEntryIntoTheFreedPlace) {
    LogCapture log;
    StatManager m;
    std::vector<ProxyStreamPtr> streams;
    for (const char* host : {"a.test", "b.test", "c.test"})
        streams.push_back(m.track_stream(std::make_unique<ScriptedStream>(), session_to(host, 1)));
    streams[0].reset();
    streams[2].reset();
    m.report_finished();
    ASSERT_EQ(m.counters.size(), 1u);
    EXPECT_EQ(format_socks_addr(m.counters[0].session.destination), "b.test:1");
    auto lines = log.messages(kTarget);
    // The order a, then c shows that the entry moved into the first place was examined in the same
    // pass and not left for the next one.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[a.test:1]"), std::string::npos);
    EXPECT_NE(lines[1].find("[c.test:1]"), std::string::npos);
    // Nothing finished: nothing logged.
    m.report_finished();
    StatManager empty;
    empty.report_finished();
    // Unchanged from before: neither the sweep over the unfinished b.test nor the one over an
    // empty manager logs a line.
    EXPECT_EQ(log.messages(kTarget).size(), 2u);
}

}  // namespace
}  // namespace vintrel::app
