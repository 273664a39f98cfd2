#include "app/api/routes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <vector>

namespace vintrel::app::api {

namespace http = boost::beast::http;

namespace {

// Fifteen lines joined by line feeds, the last one eight blanks. The backslashes before the inner
// quotes of the table line are characters of the page.
constexpr std::string_view kPageHead =
    "<html>\n"
    "<head><style>\n"
    "table, th, td {\n"
    "  border: 1px solid black;\n"
    "  border-collapse: collapse;\n"
    "  text-align: right;\n"
    "  padding: 4;\n"
    "  font-size: small;\n"
    "}\n"
    ".highlight {\n"
    "  font-weight: bold;\n"
    "}\n"
    "</style></head>\n"
    "<table style=\\\"border=4px solid\\\">\n"
    "        ";
static_assert(kPageHead.size() == 245);

constexpr std::string_view kHeaderRow =
    "<tr><td>Network</td><td>Inbound</td><td>Forwarded</td><td>Source</td><td>Destination</td>"
    "<td>Outbound</td><td>SentBytes</td><td>RecvdBytes</td><td>SendFin</td><td>RecvFin</td></tr>";
static_assert(kHeaderRow.size() == 180);

constexpr std::string_view kPageEnd = "</table></html>";

enum class Route { Reload, Shutdown, StatHtml, StatJson };

struct RouteEntry {
    http::verb method;
    std::vector<std::string_view> path;
    Route route;
};

const std::array<RouteEntry, 4>& routes() {
    static const std::array<RouteEntry, 4> table = {{
        {http::verb::post, {"api", "v1", "runtime", "reload"}, Route::Reload},
        {http::verb::post, {"api", "v1", "runtime", "shutdown"}, Route::Shutdown},
        {http::verb::get, {"api", "v1", "runtime", "stat", "html"}, Route::StatHtml},
        {http::verb::get, {"api", "v1", "runtime", "stat", "json"}, Route::StatJson},
    }};
    return table;
}

// The path of an origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q") target.
std::string_view target_path(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with('/')) {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return target;
        auto slash = target.find('/', scheme + 3);
        return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target;
}

std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string ip_text(const boost::asio::ip::address& ip) {
    return ip.to_string();
}

bool is_active(const SessionCounter& c) {
    return !(c.cells->send_completed.load() && c.cells->recv_completed.load());
}

const char* flag_text(bool b) {
    return b ? "true" : "false";
}

// Formatted from a copy, outside the lock that every new session takes.
Task<ApiAnswer> stat_answer(const ApiRuntime& runtime, Route route);

// 200 in force, 202 failed; a reload that never ran answers 409 and says why, so that a client
// asking twice in a row knows the first file was passed over for the second.
ApiAnswer reload_answer(ReloadOutcome outcome) {
    switch (outcome) {
        case ReloadOutcome::Reloaded: return ApiAnswer{http::status::ok, {}, {}};
        case ReloadOutcome::Failed: return ApiAnswer{http::status::accepted, {}, {}};
        case ReloadOutcome::Superseded:
            return ApiAnswer{http::status::conflict, "text/plain; charset=utf-8",
                             "superseded by a later reload"};
    }
    return ApiAnswer{http::status::accepted, {}, {}};
}

}  // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The page up to its first row: head, summary, header row.
std::string page_start(std::span<const SessionCounter> counters) {
    std::size_t active = 0;
    std::set<boost::asio::ip::address> sources;
    std::set<boost::asio::ip::address> forwarded;
    for (const auto& c : counters) {
        if (!is_active(c)) continue;
        ++active;
        sources.insert(c.session.source.ip);
        if (c.session.forwarded_source) forwarded.insert(*c.session.forwarded_source);
    }
    std::string out(kPageHead);
    fmt::format_to(
        std::back_inserter(out),
        "Total {}<br>Active {}<br>Active Source {}<br>Active Forwarded Source {}<br><br>",
        counters.size(), active, sources.size(), forwarded.size());
    out += kHeaderRow;
    return out;
}

void append_row(std::string& out, const SessionCounter& c) {
    const auto& s = c.session;
    fmt::format_to(
        std::back_inserter(out),
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</"
        "td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>",
        network_name(s.network), escape_html(s.inbound_tag),
        s.forwarded_source ? escape_html(ip_text(*s.forwarded_source)) : std::string("None"),
        escape_html(s.source.to_string()), escape_html(format_socks_addr(s.destination)),
        escape_html(s.outbound_tag), c.cells->bytes_sent.load(), c.cells->bytes_recvd.load(),
        flag_text(c.cells->send_completed.load()), flag_text(c.cells->recv_completed.load()));
}

// One record of the array, after a comma unless it is the first.
void append_record(std::string& out, const SessionCounter& c, bool first) {
    const auto& s = c.session;
    nlohmann::ordered_json r;
    r["network"] = network_name(s.network);
    r["inbound_tag"] = s.inbound_tag;
    r["forwarded_source"] =
        s.forwarded_source ? nlohmann::ordered_json(ip_text(*s.forwarded_source)) : nullptr;
    r["source"] = s.source.to_string();
    r["destination"] = format_socks_addr(s.destination);
    r["outbound_tag"] = s.outbound_tag;
    r["bytes_sent"] = c.cells->bytes_sent.load();
    r["bytes_recvd"] = c.cells->bytes_recvd.load();
    r["send_completed"] = c.cells->send_completed.load();
    r["recv_completed"] = c.cells->recv_completed.load();
    if (!first) out += ',';
    // A name a client sent need not be UTF-8; such bytes become U+FFFD rather than fail the answer.
    out += r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Entries formatted between two turns of the event loop: with thousands of them the formatting
// would otherwise hold up, for its whole length, every session of the loop that serves the API.
constexpr std::size_t kEntriesPerTurn = 64;

Task<std::string> formatted_in_turns(Route route, std::vector<SessionCounter> counters) {
    const bool html = route == Route::StatHtml;
    std::string out = html ? page_start(counters) : std::string("[");
    for (std::size_t i = 0; i < counters.size(); ++i) {
        if (i > 0 && i % kEntriesPerTurn == 0)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                       boost::asio::use_awaitable);
        if (html)
            append_row(out, counters[i]);
        else
            append_record(out, counters[i], i == 0);
    }
    out += html ? kPageEnd : std::string_view("]");
    co_return out;
}

Task<ApiAnswer> stat_answer(const ApiRuntime& runtime, Route route) {
    auto body = co_await formatted_in_turns(route, runtime.stat_manager->snapshot());
    if (route == Route::StatHtml)
        co_return ApiAnswer{http::status::ok, "text/html; charset=utf-8", std::move(body)};
    co_return ApiAnswer{http::status::ok, "application/json", std::move(body)};
}

}  // namespace

std::string stat_page_html(std::span<const SessionCounter> counters) {
    std::string out = page_start(counters);
    for (const auto& c : counters) append_row(out, c);
    out += kPageEnd;
    return out;
}

std::string stat_records_json(std::span<const SessionCounter> counters) {
    std::string out = "[";
    for (std::size_t i = 0; i < counters.size(); ++i) append_record(out, counters[i], i == 0);
    out += ']';
    return out;
}

Task<ApiAnswer> answer_request(const ApiRuntime& runtime, http::verb method,
                               std::string_view target) {
    const auto segments = path_segments(target_path(target));
    bool path_known = false;
    for (const auto& r : routes()) {
        if (segments != r.path) continue;
        if (method != r.method) {
            path_known = true;
            continue;
        }
        // Each co_await stands in a statement of its own: GCC 12 miscompiles one inside a
        // braced initialiser.
        ApiAnswer answer;
        switch (r.route) {
            case Route::Reload: {
                const auto outcome = co_await runtime.reload();
                co_return reload_answer(outcome);
            }
            case Route::Shutdown: {
                const bool sent = co_await runtime.send_shutdown();
                answer.status = sent ? http::status::ok : http::status::accepted;
                co_return answer;
            }
            case Route::StatHtml:
            case Route::StatJson: answer = co_await stat_answer(runtime, r.route); co_return answer;
        }
        co_return answer;
    }
    co_return ApiAnswer{
        path_known ? http::status::method_not_allowed : http::status::not_found, {}, {}};
}

}  // namespace vintrel::app::api
