/*
 * Checks the API's request routing and its two statistics renderers directly, with no socket or
 * HTTP parser involved. Routing tests pass a method and target to answer_request with a runtime
 * whose reload and shutdown callbacks count their calls and return preset results, then compare
 * status, body and counts. The statistics tests put hand-made counters in a StatManager and
 * compare the rendered HTML and JSON with literal text, so a change to markup, column order, key
 * order or escaping shows up here. Each test builds its own state, and nothing carries over
 * between them.
 */
#include "app/api/routes.h"

#include "app/fakes.h"

#include <gtest/gtest.h>

namespace vintrel::app::api {
namespace {

namespace http = boost::beast::http;
using testing::run_task;

// The triple backslashes before the quotes leave a backslash and a quote in the string, so the
// expected page contains both characters at those places. The text is compared byte for byte, line
// feeds and indentation included.
constexpr std::string_view kHead =
    "<html>\n<head><style>\ntable, th, td {\n  border: 1px solid black;\n  border-collapse: "
    "collapse;\n"
    "  text-align: right;\n  padding: 4;\n  font-size: small;\n}\n.highlight {\n  font-weight: "
    "bold;\n}\n"
    "</style></head>\n<table style=\\\"border=4px solid\\\">\n        ";
// Ten columns, in the same order as the cells of the session rows expected further down. A column
// added or moved here needs the same change in those rows.
constexpr std::string_view kHeaderRow =
    "<tr><td>Network</td><td>Inbound</td><td>Forwarded</td><td>Source</td><td>Destination</"
    "td><td>Outbound</td>"
    "<td>SentBytes</td><td>RecvdBytes</td><td>SendFin</td><td>RecvFin</td></tr>";

// The callbacks stored in runtime capture this, so an instance has to stay where it was built: a
// copy or a moved-to object would still count and answer through the old one. The tests create it
// as a local and leave it there.
struct FakeRuntime {
    ReloadOutcome reload_outcome = ReloadOutcome::Reloaded;
    bool shutdown_ok = true;
    int reloads = 0;
    int shutdowns = 0;
    ApiRuntime runtime;

    FakeRuntime() {
        runtime.stat_manager = new_stat_manager();
        // reload_outcome is read when the callback runs and not here, so a test may change the
        // field after construction.
        runtime.reload = [this]() -> Task<ReloadOutcome> { return reload(); };
        // The counter goes in by reference and the answer by value. The answer is picked up at the
        // time of the call, while the reference means this object must outlive the returned task.
        runtime.send_shutdown = [this]() -> Task<bool> { return answer(shutdowns, shutdown_ok); };
    }
    Task<ReloadOutcome> reload() {
        ++reloads;
        co_return reload_outcome;
    }
    static Task<bool> answer(int& calls, bool ok) {
        ++calls;
        co_return ok;
    }
};

// Builds one statistics entry with fixed tags, "http" inbound and "Direct" outbound, so that rows
// differ just in the arguments. The two flags decide whether a session counts as active: it is
// finished once both are true.
SessionCounter counter(Network network, const char* source, std::uint16_t port,
                       SocksAddr destination, std::optional<const char*> forwarded,
                       std::uint64_t sent, std::uint64_t recvd, bool send_fin, bool recv_fin) {
    Session s;
    s.network = network;
    s.inbound_tag = "http";
    s.outbound_tag = "Direct";
    s.source = SocketAddr(boost::asio::ip::make_address(source), port);
    s.destination = std::move(destination);
    // Left unset when no address is given, which the page shows as "None" and the JSON as null.
    if (forwarded) s.forwarded_source = boost::asio::ip::make_address(*forwarded);
    // The byte counts and completion flags live in a shared block apart from the session
    // description, and SessionCounter takes both parts.
    auto cells = std::make_shared<SessionCells>();
    cells->bytes_sent = sent;
    cells->bytes_recvd = recvd;
    cells->send_completed = send_fin;
    cells->recv_completed = recv_fin;
    return SessionCounter{std::move(s), std::move(cells)};
}

TEST(ApiRoutes, MethodsPathsAndStatuses) {
    struct Case {
        http::verb method;
        std::string_view target;
        http::status status;
        // How many times each callback must have run after the one request. A refused method or
        // unknown path expects 0 and 0, so a route that answers 405 but still triggers the action
        // fails.
        int reloads, shutdowns;
    };
    // The absolute-form row covers the router alone. The server in front of it is expected to
    // answer such a target with 400, as api_server_test.cpp checks.
    const Case cases[] = {
        {http::verb::post, "/api/v1/runtime/reload", http::status::ok, 1, 0},
        {http::verb::post, "/api/v1/runtime/shutdown", http::status::ok, 0, 1},
        {http::verb::get, "/api/v1/runtime/stat/html", http::status::ok, 0, 0},
        {http::verb::get, "/api/v1/runtime/stat/json", http::status::ok, 0, 0},
        // Query strings are ignored; an absolute-form target is matched by its path.
        {http::verb::get, "/api/v1/runtime/stat/json?since=0&x", http::status::ok, 0, 0},
        {http::verb::get, "http://127.0.0.1:9090/api/v1/runtime/stat/html?a", http::status::ok, 0,
         0},
        // A path that a route knows, under another method.
        {http::verb::get, "/api/v1/runtime/reload", http::status::method_not_allowed, 0, 0},
        {http::verb::put, "/api/v1/runtime/shutdown", http::status::method_not_allowed, 0, 0},
        {http::verb::post, "/api/v1/runtime/stat/json", http::status::method_not_allowed, 0, 0},
        {http::verb::head, "/api/v1/runtime/stat/html", http::status::method_not_allowed, 0, 0},
        // Unknown paths: a prefix, case, a segment too many, a trailing slash, the root.
        {http::verb::get, "/api/v1/runtime/stat", http::status::not_found, 0, 0},
        {http::verb::get, "/API/v1/runtime/stat/json", http::status::not_found, 0, 0},
        {http::verb::get, "/api/v1/runtime/stat/json/more", http::status::not_found, 0, 0},
        {http::verb::post, "/api/v1/runtime/reload/", http::status::not_found, 0, 0},
        {http::verb::get, "/", http::status::not_found, 0, 0},
        {http::verb::post, "*", http::status::not_found, 0, 0},
    };
    // A fresh runtime for each row starts the counts at zero, so the expected numbers don't depend
    // on the order of the table.
    for (const auto& c : cases) {
        boost::asio::io_context io;
        FakeRuntime fake;
        auto a = run_task(io, answer_request(fake.runtime, c.method, c.target));
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(fake.reloads, c.reloads) << c.target;
        EXPECT_EQ(fake.shutdowns, c.shutdowns) << c.target;
        // Just the two statistics routes answer with content. A successful reload or shutdown is
        // also 200 but has a call count of 1, so it lands in this branch with the error answers
        // and must have neither body nor content type.
        if (c.status != http::status::ok || c.reloads + c.shutdowns > 0) {
            EXPECT_EQ(a.body, "") << c.target;
            EXPECT_EQ(a.content_type, "") << c.target;
        }
    }
}

TEST(ApiRoutes, FailedReloadAndRefusedShutdownAnswer202) {
    boost::asio::io_context io;
    FakeRuntime fake;
    // Both callbacks still complete normally here. It is the result they report that turns the 200
    // of the routing table into 202.
    fake.reload_outcome = ReloadOutcome::Failed;
    fake.shutdown_ok = false;
    EXPECT_EQ(run_task(io, answer_request(fake.runtime, http::verb::post, "/api/v1/runtime/reload"))
                  .status,
              http::status::accepted);
    EXPECT_EQ(
        run_task(io, answer_request(fake.runtime, http::verb::post, "/api/v1/runtime/shutdown"))
            .status,
        http::status::accepted);
}

// A reload that never ran says so: neither the 200 of a state that held nor the 202 of a failure.
TEST(ApiRoutes, SupersededReloadAnswers409WithTheReason) {
    boost::asio::io_context io;
    FakeRuntime fake;
    fake.reload_outcome = ReloadOutcome::Superseded;
    auto a = run_task(io, answer_request(fake.runtime, http::verb::post, "/api/v1/runtime/reload"));
    EXPECT_EQ(a.status, http::status::conflict);
    // This is the one action answer in these tests with a body, and the text is compared exactly.
    EXPECT_EQ(a.body, "superseded by a later reload");
    // The callback did run once; being superseded is an outcome it reports, not a call the route
    // skipped.
    EXPECT_EQ(fake.reloads, 1);
}

TEST(ApiRoutes, EmptyStatistics) {
    boost::asio::io_context io;
    FakeRuntime fake;
    auto page =
        run_task(io, answer_request(fake.runtime, http::verb::get, "/api/v1/runtime/stat/html"));
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Pins the lengths of the two literals, which are split over several source lines, so a
    // character lost while rewrapping them is reported here and not as a long mismatch of whole
    // pages.
    ASSERT_EQ(kHead.size(), 245u);
    ASSERT_EQ(kHeaderRow.size(), 180u);
    // Without counters the summary still shows its four zeros and the table keeps its header row.
    // The JSON answer is an empty array, not null or an empty body.
    EXPECT_EQ(page.body,
              std::string(kHead) +
                  "Total 0<br>Active 0<br>Active Source 0<br>Active Forwarded Source 0<br><br>" +
                  std::string(kHeaderRow) + "</table></html>");
    auto json =
        run_task(io, answer_request(fake.runtime, http::verb::get, "/api/v1/runtime/stat/json"));
    EXPECT_EQ(json.content_type, "application/json");
    EXPECT_EQ(json.body, "[]");
}

TEST(ApiRoutes, EveryCounterIsListedInOrderWithTheSummary) {
    StatManager stats;
    // Finished but not yet reported: listed and counted in the total, not as active.
    stats.counters.push_back(counter(Network::Tcp, "127.0.0.1", 50000,
                                     SocksAddr::domain_unchecked("a<b&'\"c>", 80), std::nullopt,
                                     120, 4096, true, true));
    // Active sessions of one client on different ports count as one source; one is forwarded.
    stats.counters.push_back(counter(Network::Tcp, "127.0.0.1", 50001,
                                     SocketAddr(boost::asio::ip::make_address("127.0.0.9"), 443),
                                     "10.0.0.7", 0, 0, false, false));
    // An IPv6 address needs brackets before its port, so this destination is expected as
    // [::2]:8443 in both renderings.
    stats.counters.push_back(counter(Network::Tcp, "127.0.0.1", 50002,
                                     SocketAddr(boost::asio::ip::make_address("::2"), 8443),
                                     std::nullopt, 5, 6, true, false));
    // Only one direction done still counts as active.
    stats.counters.push_back(counter(Network::Udp, "::1", 5353,
                                     SocksAddr::domain_unchecked("dns.test", 53), std::nullopt,
                                     18446744073709551615ull, 7, false, true));

    // Markup characters of the destination name must come out as entities, in the page alone. The
    // sent count of the last row is the largest 64-bit unsigned value, 18446744073709551615, so a
    // signed or floating-point conversion on the way would change the digits.
    EXPECT_EQ(
        stat_page_html(stats.counters),
        std::string(kHead) +
            "Total 4<br>Active 3<br>Active Source 2<br>Active Forwarded Source 1<br><br>" +
            std::string(kHeaderRow) +
            "<tr><td>tcp</td><td>http</td><td>None</td><td>127.0.0.1:50000</td>"
            "<td>a&lt;b&amp;&#x27;&quot;c&gt;:80</td><td>Direct</td><td>120</td><td>4096</"
            "td><td>true</td>"
            "<td>true</td></tr>"
            "<tr><td>tcp</td><td>http</td><td>10.0.0.7</td><td>127.0.0.1:50001</"
            "td><td>127.0.0.9:443</td>"
            "<td>Direct</td><td>0</td><td>0</td><td>false</td><td>false</td></tr>"
            "<tr><td>tcp</td><td>http</td><td>None</td><td>127.0.0.1:50002</td><td>[::2]:8443</td>"
            "<td>Direct</td><td>5</td><td>6</td><td>true</td><td>false</td></tr>"
            "<tr><td>udp</td><td>http</td><td>None</td><td>[::1]:5353</td><td>dns.test:53</"
            "td><td>Direct</td>"
            "<td>18446744073709551615</td><td>7</td><td>false</td><td>true</td></tr>"
            "</table></html>");

    // The same entries with JSON's rules: of the name a<b&'"c> only the double quote gets a
    // backslash. Counts are bare numbers and flags bare booleans.
    EXPECT_EQ(
        stat_records_json(stats.counters),
        R"([{"network":"tcp","inbound_tag":"http","forwarded_source":null,"source":"127.0.0.1:50000",)"
        R"("destination":"a<b&'\"c>:80","outbound_tag":"Direct","bytes_sent":120,"bytes_recvd":4096,)"
        R"("send_completed":true,"recv_completed":true},)"
        R"({"network":"tcp","inbound_tag":"http","forwarded_source":"10.0.0.7","source":"127.0.0.1:50001",)"
        R"("destination":"127.0.0.9:443","outbound_tag":"Direct","bytes_sent":0,"bytes_recvd":0,)"
        R"("send_completed":false,"recv_completed":false},)"
        R"({"network":"tcp","inbound_tag":"http","forwarded_source":null,"source":"127.0.0.1:50002",)"
        R"("destination":"[::2]:8443","outbound_tag":"Direct","bytes_sent":5,"bytes_recvd":6,)"
        R"("send_completed":true,"recv_completed":false},)"
        R"({"network":"udp","inbound_tag":"http","forwarded_source":null,"source":"[::1]:5353",)"
        R"("destination":"dns.test:53","outbound_tag":"Direct","bytes_sent":18446744073709551615,)"
        R"("bytes_recvd":7,"send_completed":false,"recv_completed":true}])");
}

TEST(ApiRoutes, JsonEscapesOnlyWhatJsonNeeds) {
    StatManager stats;
    // The name consists of x, a backslash, a line feed, byte 0x01, a slash, é and the lone byte
    // 0xFF. The hex escape for 0x01 ends at the slash because that is no hex digit.
    stats.counters.push_back(counter(Network::Tcp, "127.0.0.1", 1,
                                     SocksAddr::domain_unchecked("x\\\n\x01/é\xff", 1),
                                     std::nullopt, 0, 0, false, false));
    // The expected text is glued from raw and ordinary literals, since a raw literal would keep
    // \xEF as four characters. The ordinary piece in the middle holds EF BF BD, the UTF-8 form of
    // U+FFFD.
    auto json = stat_records_json(stats.counters);
    // Backslash, control characters escaped; slash and UTF-8 kept; a byte that is not UTF-8
    // becomes U+FFFD instead of failing the answer.
    EXPECT_NE(json.find(R"("destination":"x\\\n\u0001/é)"
                        "\xEF\xBF\xBD"
                        R"(:1")"),
              std::string::npos)
        << json;
}

}  // namespace
}  // namespace vintrel::app::api
