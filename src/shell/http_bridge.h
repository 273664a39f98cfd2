// The HTTP bridge: performs the page's requests outside the page (its origin rules do not apply),
// with one libcurl share for the whole run. http and https only, with time-outs; redirects keep
// the scheme or go to https, never from https to http; reply bodies of at most 16 MiB.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "main/task_runtime.h"

namespace velmorastride::shell {

struct HttpRequest {
    std::string method;  // GET or POST
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Reads the page's request object; the error is the rejection text.
std::expected<HttpRequest, std::string> parse_http_request(const nlohmann::json& request);
nlohmann::json to_json(const HttpResponse& response);

class HttpBridge {
public:
    HttpBridge();
    ~HttpBridge();

    // Runs on a worker thread of its own; done is called there, with the answer for every HTTP
    // status, or the rejection text when no answer came.
    void request(HttpRequest request,
                 std::function<void(std::expected<HttpResponse, std::string>)> done);

    std::expected<HttpResponse, std::string> perform(const HttpRequest& request);

private:
    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock_share(CURL*, curl_lock_data data, void* self);

    CURLSH* share_ = nullptr;
    std::mutex share_locks_[CURL_LOCK_DATA_LAST];
    std::unique_ptr<TaskRuntime> workers_ = std::make_unique<TaskRuntime>("http", 2);
};

}  // namespace velmorastride::shell
