// The control API's routes: which request gets which answer, and the statistics bodies.
#pragma once

#include "app/stat_manager.h"
#include "common/proxy_stream.h"

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vintrel::app::api {

// What the control API needs of the engine's control record. The engine fills it from its
// runtime entry, so the API reaches the entry's parts without knowing the engine.
// What became of one reload: put in force, failed (the engine logs why), or not run because a
// later one was asked before its turn came.
enum class ReloadOutcome { Reloaded, Failed, Superseded };

struct ApiRuntime {
    SharedStatManager stat_manager;
    std::function<Task<ReloadOutcome>()> reload;
    // True when the shutdown signal was queued; false (with the engine's warning) when refused.
    std::function<Task<bool>()> send_shutdown;
};

struct ApiAnswer {
    boost::beast::http::status status = boost::beast::http::status::not_found;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
};

// Tries the routes in order: POST reload, POST shutdown, GET stat/html, GET stat/json. The path
// (the target without its query) is matched segment by segment, case included; a path that a
// route knows under another method answers 405, any other 404. Bodies are never looked at.
Task<ApiAnswer> answer_request(const ApiRuntime& runtime, boost::beast::http::verb method,
                               std::string_view target);

// The statistics page and the JSON array of every counter, in list order, from a snapshot of the
// manager's entries.
std::string stat_page_html(std::span<const SessionCounter> counters);
std::string stat_records_json(std::span<const SessionCounter> counters);

// &, <, >, " and ' as character references.
std::string escape_html(std::string_view text);

}  // namespace vintrel::app::api
