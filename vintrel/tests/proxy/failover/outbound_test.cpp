/*
 * Runs the failover outbound on loopback and scripted actors: the health check that measures
 * actors and writes a schedule, the session handlers that try actors in that order, and the
 * manager that builds them from settings. A schedule is a list of indexes into the actor list,
 * held in a FailOverShared that the check and the sessions have in common. Tests therefore steer
 * sessions by setting the schedule and read a check's result by copying it. Captured log lines,
 * compared word for word, show the order of the attempts.
 */
#include "proxy/failover/outbound.h"

#include "app/fakes.h"
#include "app/outbound/manager.h"
#include "config/settings.h"
#include "proxy/combinator_fixture.h"
#include "proxy/dial_fixtures.h"
#include "proxy/redirect/outbound.h"
#include "proxy/scripted_actors.h"
#include "support/run_task.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace vintrel::proxy::failover {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::loopback_dns;
using test::name_of;
using test::script;
using test::scripted_actor;

// A redirect actor: every probe and session of it lands on 127.0.0.1:port.
AnyOutboundHandler redirect_to(const std::string& tag, std::uint16_t port) {
    // Both sides get the same port number, so the one helper serves the TCP and the UDP probe
    // tests.
    return std::make_shared<OutboundHandler>(
        tag, LogColor{},
        std::make_unique<redirect::RedirectOutboundStreamHandler>("127.0.0.1", port),
        std::make_unique<redirect::RedirectOutboundDatagramHandler>("127.0.0.1", port));
}

std::uint16_t closed_port(asio::io_context& io) {
    // The port comes from the kernel and has no listener after the return, so an actor sent there
    // fails at connect and not by time-out.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();  // closed again when `a` goes
}

// Accepts one probe, checks its request, answers one byte after `delay`.
Task<void> answer_probe(asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds delay,
                        std::string* request) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // 19 bytes is the whole request, "HEAD / HTTP/1.1" and two line ends. async_read completes
    // only when the buffer is full, so a shorter request would not be answered.
    std::array<char, 19> buf{};
    co_await asio::async_read(socket, asio::buffer(buf), asio::use_awaitable);
    *request = std::string(buf.data(), buf.size());
    // Sleeping before the answer makes `delay` a lower bound for the delay that the probe can
    // measure.
    co_await common::sleep_for(delay);
    co_await asio::async_write(socket, asio::buffer("H", 1), asio::use_awaitable);
}

HealthCheckState check_state(Actors actors, Network network = Network::Tcp) {
    HealthCheckState s;
    s.actors = actors;
    s.shared = std::make_shared<FailOverShared>(actors.size());
    s.dns = loopback_dns();
    // Keeps actors that failed in the schedule, behind the one that answered, so that a test can
    // see the whole order.
    s.failover = true;
    // In seconds: ample for an answer after 80 ms, yet short enough that the actor which never
    // answers does not hold up the test for long.
    s.health_check_timeout = 1;
    s.health_check_delay = 0;
    // A cycle is skipped when the last activity lies further back than this many seconds.
    s.health_check_active = 900;
    s.network = network;
    return s;
}

// Failures are written as the largest delays, so that they sort behind real measurements: the top
// value for a failed connect, one less for a time-out. `n` counts down from that top.
std::string max_minus(int n) {
    return format_rtt(~Rtt{0} - static_cast<Rtt>(n));
}

TEST(FailOverHealthCheck, OrdersActorsByMeasuredDelay) {
    testing::LogCapture log;
    asio::io_context io;
    test::Listener silent(io);  // takes the connection, never answers
    asio::ip::tcp::acceptor answering(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The actors stand in the order worst to best: refused, silent, answering. The expected
    // schedule is the exact reverse, so a check that left the order alone would fail.
    const Actors actors{redirect_to("A", closed_port(io)), redirect_to("B", silent.addr().port),
                        redirect_to("C", answering.local_endpoint().port())};
    auto state = check_state(actors);
    std::string request;
    auto cycle = [&]() -> Task<void> {
        // Queued on the same loop before the cycle starts, so that C's probe finds somebody to
        // accept it. Nobody awaits this coroutine, so `answering` and `request` have to outlive
        // it.
        asio::co_spawn(io, answer_probe(answering, 80ms, &request), asio::detached);
        co_await failover_health_check_cycle(state);
    };
    testing::run_task(io, [&]() -> Task<int> {
        co_await cycle();
        co_return 0;
    }());
    EXPECT_EQ(request, "HEAD / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(state.shared->schedule_copy(), (std::vector<std::size_t>{2, 1, 0}));

    auto lines = log.messages("vintrel::proxy::failover");
    std::string priority;
    for (const auto& l : lines)
        if (l.starts_with("priority after health check: ")) priority = l;
    // The figures for B and A are fixed codes and can be compared as text. C's is a real
    // measurement, so it is cut out of the line below and checked as a range.
    const std::string tail = ") > B(" + max_minus(1) + ") > A(" + max_minus(0) + ")";
    ASSERT_TRUE(priority.ends_with(tail)) << priority;
    const auto c =
        std::stoi(priority.substr(std::string("priority after health check: C(").size()));
    // The responder sleeps 80 ms before it answers, so a smaller figure would mean that the clock
    // was stopped before the answer came.
    EXPECT_GE(c, 80);
    EXPECT_LT(c, 900);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "health checking [C] (tcp) index (2)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "put 2 in schedule"), lines.end());
}

TEST(FailOverHealthCheck, ScheduleRules) {
    // Pairs of actor index and delay, already sorted. The arguments that follow are whether
    // failover is on, whether there is a last resort, and the probe's limit in seconds.
    const std::vector<Measure> sorted{{2, 80}, {1, RTT_TIMED_OUT}, {0, RTT_CONNECT_FAILED}};
    EXPECT_EQ(schedule_from_measures(sorted, true, false, 4), (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(schedule_from_measures(sorted, false, false, 4), (std::vector<std::size_t>{2}));
    // Everyone slower than the probe's time with a last resort: straight to the last resort.
    const std::vector<Measure> failed{{1, 4000}, {0, RTT_CONNECT_FAILED}};
    // 4000 ms is exactly the limit of 4 s and already counts as too slow.
    EXPECT_TRUE(schedule_from_measures(failed, true, true, 4).empty());
    // Without a last resort the same failures still give a full schedule, as sessions would
    // otherwise have nobody to go to.
    EXPECT_EQ(schedule_from_measures(failed, true, false, 4), (std::vector<std::size_t>{1, 0}));
    // One millisecond below the limit is enough to keep actor 1 in the schedule, although there is
    // a last resort.
    EXPECT_EQ(schedule_from_measures({{1, 3999}, {0, RTT_CONNECT_FAILED}}, false, true, 4),
              (std::vector<std::size_t>{1}));
    // No measurements give an empty schedule even with failover off, when there is no first actor
    // to take.
    EXPECT_TRUE(schedule_from_measures({}, false, false, 4).empty());

    // This is 2^128 - 2. The standard streams do not print 128-bit integers, so the digits have to
    // come from a conversion of its own.
    EXPECT_EQ(format_rtt(RTT_TIMED_OUT), "340282366920938463463374607431768211454");
    EXPECT_EQ(format_measures({}), "[\n]");
    EXPECT_EQ(format_measures({{2, 80}}), "[\n    Measure(\n        2,\n        80,\n    ),\n]");
}

TEST(FailOverHealthCheck, IdleHandlersSkipAndTheUdpProbeAsksOneQuestion) {
    testing::LogCapture log;
    asio::io_context io;
    asio::ip::udp::socket resolver(io,
                                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto state = check_state({redirect_to("U", resolver.local_endpoint().port())}, Network::Udp);
    // Emptied first, because a finished cycle would leave {0} here; a schedule that is still empty
    // shows that the cycle was skipped.
    state.shared->set_schedule({});
    // 1000 s without activity against the 900 s that check_state allows.
    state.shared->touch(Clock::now() - 1000s);
    testing::run_task(io, [&]() -> Task<int> {
        co_await failover_health_check_cycle(state);
        co_return 0;
    }());
    EXPECT_TRUE(state.shared->schedule_copy().empty()) << "a skipped cycle leaves the schedule";
    auto lines = log.messages("vintrel::proxy::failover");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("skip health check as no activities in 1000")) << lines[0];

    // Fresh activity lifts the skip, so the second cycle on the same state does send its probe.
    state.shared->touch(Clock::now());
    std::vector<std::uint8_t> query;
    auto answer = [&]() -> Task<void> {
        std::array<std::uint8_t, 1500> buf{};
        asio::ip::udp::endpoint from;
        auto n = co_await resolver.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        query.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_await resolver.async_send_to(asio::buffer("x", 1), from, asio::use_awaitable);
    };
    testing::run_task(io, [&]() -> Task<int> {
        // The resolver's socket is already bound, so a query that arrives before this coroutine
        // runs is queued and not lost.
        asio::co_spawn(io, answer(), asio::detached);
        co_await failover_health_check_cycle(state);
        co_return 0;
    }());
    EXPECT_EQ(state.shared->schedule_copy(), (std::vector<std::size_t>{0}));
    // A DNS header has 12 bytes. The first two, the query's id, are left out of the checks as the
    // test does not fix them.
    ASSERT_GE(query.size(), 12u);
    EXPECT_EQ(query[2], 0x01);  // flags 0x0100: a query, recursion desired
    EXPECT_EQ(query[3], 0x00);
    EXPECT_EQ(query[4] << 8 | query[5], 1);  // one question
    // The answer, authority and additional counts. The bytes are unsigned and are added as int, so
    // the sum is 0 only when each of them is 0.
    EXPECT_EQ(query[6] + query[7] + query[8] + query[9] + query[10] + query[11], 0);
    // The name is written as labels, each behind its length (3, 6, 3) and closed by a zero byte.
    // Type 1 (A) and class 1 (IN) follow, two bytes each with the high byte first.
    const std::vector<std::uint8_t> question{3,   'w', 'w', 'w', 6,   'g', 'o', 'o', 'g', 'l',
                                             'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   1};
    EXPECT_EQ(std::vector<std::uint8_t>(query.begin() + 12, query.end()), question);
}

// ---- Sessions ------------------------------------------------------------------------------------

FailOverSettings settings(std::uint32_t fail_timeout = 2, bool cache = false) {
    FailOverSettings s;
    s.fail_timeout = fail_timeout;
    s.fallback_cache = cache;
    s.cache_size = 16;
    // In minutes, so no entry expires while a test runs.
    s.cache_timeout = 60;
    return s;
}

Session session_to(const std::string& host, std::uint16_t port) {
    Session s = new_default_session();
    // Dereferenced without a check, so callers have to pass a host and port that form a valid
    // address.
    s.destination = *socks_addr_from_host_port(host, port);
    return s;
}

class FailOverSessions : public test::CombinatorSessions {
protected:
    // As a fixture member it records from before the first handler is built until the test ends,
    // so events() returns the lines of all the sessions so far.
    testing::LogCapture log;

    std::unique_ptr<FailOverOutboundStreamHandler> stream(
        Actors actors, FailOverSettings s, std::optional<AnyOutboundHandler> last = {}) {
        auto h = new_failover_handler<FailOverOutboundStreamHandler>(
            std::move(actors), s, std::move(last), dns, io.get_executor());
        // The second part lists background tasks. It has to be empty here, because settings() does
        // not turn the health check on.
        EXPECT_TRUE(h && h->second.empty());
        return std::move(h->first);
    }
    std::vector<std::string> events() { return log.messages("vintrel::proxy::failover::stream"); }
};

TEST_F(FailOverSessions, FallsThroughWithinTheDeadlineAndCachesTheActorThatWorked) {
    // A fails at once, S would need 10 s and is cut off by the fail time-out of 1, and C works.
    // The scripts are shared with the actors, so changing one later changes how its actor answers
    // the next session.
    auto a = script({}, "a refused"), slow = script(10s), c = script();
    auto h = stream({scripted_actor("A", a), scripted_actor("S", slow), scripted_actor("C", c)},
                    settings(1, true));
    // Which actor serves is decided inside handle, so there is no address to dial beforehand.
    EXPECT_EQ(h->connect_address(), ConnectAddress::none());
    EXPECT_EQ(run_stream(*h, session_to("site.test", 443)), "C");
    EXPECT_EQ(slow->dropped, 1) << "the attempt past its deadline was dropped";
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "[A] handles [tcp:site.test:443] to [A]",
                            "[A] failed to handle [tcp:site.test:443]: a refused",
                            "[S] handles [tcp:site.test:443] to [S]",
                            "[S] failed to handle [tcp:site.test:443]: deadline has elapsed",
                            "[C] handles [tcp:site.test:443] to [C]",
                            "failover inserts site.test:443 -> C to cache",
                        }));

    // The same destination goes to C first; the same host on another port does not.
    EXPECT_EQ(run_stream(*h, session_to("site.test", 443)), "C");
    EXPECT_EQ(events().back(), "failover handles tcp [site.test:443] to cached [C]");
    // Still the one call of the first session: the cached entry led past A.
    EXPECT_EQ(a->calls, 1);
    // With A working again, a cache keyed by host alone would still send port 80 to C. The answer
    // A shows that the port is part of the key.
    a->error.reset();
    EXPECT_EQ(run_stream(*h, session_to("site.test", 80)), "A");

    // A cached actor that fails now falls through to the schedule; the entry stays.
    c->error = "c down";
    // The cached C is tried first and fails; the schedule then starts at A, whose error was
    // cleared above.
    EXPECT_EQ(run_stream(*h, session_to("site.test", 443)), "A");
    c->error.reset();
    // A served this destination in between, but its success did not replace the entry for C.
    EXPECT_EQ(run_stream(*h, session_to("site.test", 443)), "C");
}

TEST_F(FailOverSessions, AnAttemptDoneAtOnceBeatsAZeroDeadline) {
    // With a time-out of 0 the deadline and the attempt are due together. The attempt has to be
    // looked at first, or this setting would fail each session.
    auto h = stream({scripted_actor("A", script())}, settings(0));
    EXPECT_EQ(run_stream(*h, session_to("site.test", 443)), "A");
}

TEST_F(FailOverSessions, AllFailingLastResortAndBrokenSchedules) {
    auto a = script({}, "a refused"), b = script({}, "b refused"), last = script();
    auto none = stream({scripted_actor("A", a), scripted_actor("B", b)}, settings());
    // With several failures and no last resort the session gets one general text, not the error of
    // the last actor; the single reasons are left to the log.
    EXPECT_EQ(run_stream(*none, session_to("site.test", 443)), "all outbound attempts failed");

    auto with_last = stream({scripted_actor("A", a), scripted_actor("B", b)}, settings(),
                            scripted_actor("L", last));
    EXPECT_EQ(run_stream(*with_last, session_to("site.test", 443)), "L");
    EXPECT_EQ(events().back(), "failover handles tcp [site.test:443] to last resort [L]");
    EXPECT_FALSE(last->got_inbound);

    // An emptied schedule sends every session straight to the last resort.
    with_last->core().shared()->set_schedule({});
    // Taken before the session, so that an unchanged count proves that the schedule's actors were
    // passed over.
    const int tried = a->calls;
    EXPECT_EQ(run_stream(*with_last, session_to("site.test", 443)), "L");
    EXPECT_EQ(a->calls, tried);

    // Index 1 is B, which refuses; 7 lies beyond the two actors. The session ends with an error at
    // that point and does not go on to the last resort, so a broken schedule is not hidden.
    with_last->core().shared()->set_schedule({1, 7});
    EXPECT_EQ(run_stream(*with_last, session_to("site.test", 443)), "invalid actor index");
}

TEST_F(FailOverSessions, DatagramSideMirrorsTheStreamSide) {
    auto tcp_only = script(), udp = script();
    FailOverSettings s = settings();
    // The flags give T a stream side and no datagram side, while U has both.
    auto h = new_failover_handler<FailOverOutboundDatagramHandler>(
        {scripted_actor("T", tcp_only, true, false), scripted_actor("U", udp)}, s, {}, dns,
        io.get_executor());
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->second.empty());
    // As with connect_address on the stream side, the kind of transport is not settled until
    // handle has picked an actor.
    EXPECT_EQ(h->first->transport_kind(), DatagramTransportKind::Undetermined);
    // An actor without a datagram side counts as a failed attempt, so the session moves on to U
    // and does not end at T.
    auto r = testing::run_task(io, h->first->handle(session_to("1.2.3.4", 53), std::nullopt));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(name_of(*r), "U");
    auto lines = log.messages("vintrel::proxy::failover::datagram");
    // The text says tcp on the datagram side because it prints the session's own network, which
    // session_to leaves at its default.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[T] failed to handle [tcp:1.2.3.4:53]: no udp handler"),
              lines.end());
}

TEST_F(FailOverSessions, TheHealthCheckStartsWithTheFirstSessionAndStopsWhenAborted) {
    asio::ip::tcp::acceptor answering(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto s = settings();
    s.health_check = true;
    // An hour between cycles, so that only the first one can run during the test.
    s.check_interval = 3600;
    s.health_check_timeout = 2;
    s.health_check_active = 900;
    // With failover off the schedule shrinks from two entries to one, a change in size that the
    // loop below can wait for.
    s.failover = false;
    // B answers the probe, A does not exist: after the first cycle the schedule holds B alone.
    auto h = new_failover_handler<FailOverOutboundStreamHandler>(
        {redirect_to("A", closed_port(io)), redirect_to("B", answering.local_endpoint().port())}, s,
        {}, dns, io.get_executor());
    ASSERT_TRUE(h);
    // The one background task is the health check; its handle is what stops it at the end.
    ASSERT_EQ(h->second.size(), 1u);
    auto& handler = *h->first;
    io.restart();
    io.run_for(50ms);
    EXPECT_TRUE(log.messages("vintrel::proxy::failover").empty()) << "no session, no health check";

    std::string request;
    asio::co_spawn(io, answer_probe(answering, 0ms, &request), asio::detached);
    auto r = testing::run_task(io, [&]() -> Task<bool> {
        auto stream = co_await handler.handle(session_to("site.test", 80), nullptr, nullptr);
        // handle returns without waiting for the check, so the schedule has to be polled. 500
        // rounds of 10 ms give it 5 s, more than the 2 s that a probe may take.
        for (int i = 0; i < 500 && handler.core().shared()->schedule_copy().size() != 1; ++i)
            co_await common::sleep_for(10ms);
        co_return stream.has_value();
    }());
    EXPECT_TRUE(r);
    EXPECT_EQ(handler.core().shared()->schedule_copy(), (std::vector<std::size_t>{1}));
    // Only asks the task to end, which happens once the loop runs again; the rounds below allow it
    // about a second, against the hour it would otherwise sleep.
    h->second[0].abort();
    for (int i = 0; i < 100 && !h->second[0].is_finished(); ++i) {
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without doing anything.
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_TRUE(h->second[0].is_finished());
}

TEST(FailOverLoad, NoActorsIsLeftUnbuiltAndAHealthCheckNeedsTheExecutor) {
    config::settings::InternalFailOverOutboundSettings s;
    s.set_failover(false);
    auto m = app::new_outbound_manager(
        {{"F", "failover", config::encode_settings(s)}, {"D", "direct", ""}}, nullptr);
    ASSERT_TRUE(m) << m.error().message;
    // A failover without actors does not fail the whole load: the manager is built, and just the
    // look-up of F finds nothing.
    EXPECT_FALSE((*m)->inner.get_handler("F"));
    // With a health check the manager must have the engine's executor.
    s.add_actors("Direct");
    s.set_health_check(true);
    auto no_exec = app::new_outbound_manager(
        {{"Direct", "direct", ""}, {"F", "failover", config::encode_settings(s)}}, nullptr);
    // Unlike missing actors, a missing executor fails the whole load, with the tag of the outbound
    // in the message.
    ASSERT_FALSE(no_exec);
    EXPECT_EQ(no_exec.error().message,
              "invalid [F] outbound settings: no executor for the health check");
    // Declared before `ok`, so the manager that was given its executor is destroyed first. The
    // loop is not run: building needs the executor only, as the check waits for the first session.
    asio::io_context io;
    auto ok = app::new_outbound_manager(
        {{"Direct", "direct", ""}, {"F", "failover", config::encode_settings(s)}}, nullptr,
        app::outbound_protocols(), io.get_executor());
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE((*ok)->inner.get_handler("F"));
}

}  // namespace
}  // namespace vintrel::proxy::failover
