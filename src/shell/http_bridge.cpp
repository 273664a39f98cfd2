/*
 * Performs a page's HTTP requests with libcurl, away from the caller's thread and under fixed
 * limits on time, redirects and body size. parse_http_request checks the JSON, request queues the
 * transfer, perform runs it on a fresh curl handle, and to_json turns the response back into JSON.
 * During a transfer libcurl calls before_request, on_header and on_body, which fill the response
 * or note why it was cut short. Transfers share name lookups, TLS sessions and connections through
 * share_, with a lock for each kind of data.
 */
#include "shell/http_bridge.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velmorastride::shell {

namespace {

constexpr long CONNECT_TIMEOUT_MS = 15'000;
constexpr long TOTAL_TIMEOUT_MS = 60'000;
constexpr long MAX_REDIRECTS = 5;
// 16 times 1,048,576, or 16,777,216 bytes. Two refusal texts below name this size and must change
// with it.
constexpr std::size_t MAX_BODY = 16u << 20;

std::string lower(std::string s) {
    // Taking unsigned char matters: tolower is undefined for negative values, which a plain char
    // above 127 can be.
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// What one transfer keeps besides the response: why it was cut short, when it was.
struct Transfer {
    CURL* curl = nullptr;
    std::string* body = nullptr;
    // False before the first request, so a transfer may start on http; before_request updates it
    // at each hop.
    bool was_https = false;
    // Empty unless the transfer broke a limit or rule of ours; perform reports it in preference to
    // libcurl's own message.
    std::string refused;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    // The subtraction cannot wrap, as the body never grows past MAX_BODY. With 16,777,000 bytes
    // held, 216 more fit and 217 are refused. The bytes counted are the decompressed ones.
    auto& t = *static_cast<Transfer*>(user);
    // The answer ends up whole in the page; one without bounds would take the program's memory.
    if (size * count > MAX_BODY - t.body->size()) {
        t.refused = "the reply body is larger than 16 MiB";
        return CURL_WRITEFUNC_ERROR;
    }
    t.body->append(data, size * count);
    return size * count;
}

// Runs before each request of a transfer, the first and every redirect's: a redirect may keep
// the scheme or go from http to https, never from https to http (a 307 or 308 would re-send a
// log-in body in clear).
int before_request(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    const char* scheme = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_SCHEME, &scheme);
    // Lowered first because libcurl may report the scheme in capitals.
    const bool https = scheme && std::string_view(lower(scheme)) == "https";
    // For http, https, http the third call finds was_https true and aborts before that request is
    // sent; http to http passes.
    if (t.was_https && !https) {
        t.refused = "refused a redirect from https to http";
        return CURL_PREREQFUNC_ABORT;
    }
    t.was_https = https;
    return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers.clear();  // a new response (after a redirect or a 100 Continue) starts over
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Names are stored in lower case, so repeated headers meet in one entry: "Vary: a" and
        // "vary: b" become "a, b" under "vary". The blank line that ends the headers has no colon
        // and is skipped.
        auto& value = headers[lower(trim(line.substr(0, colon)))];
        const auto text = trim(line.substr(colon + 1));
        value = value.empty() ? text : value + ", " + text;
    }
    return size * count;
}

bool header_safe(std::string_view s) {
    // The length 3 is given because the list contains a NUL, at which a plain literal would end. A
    // line break in a name or value would start another header line.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::expected<HttpRequest, std::string> parse_http_request(const nlohmann::json& request) {
    if (!request.is_object()) return std::unexpected(std::string("invalid request: not an object"));
    HttpRequest out;
    // A missing method means GET. The comparison is case-sensitive, so "get" is refused.
    const auto method = request.value("method", std::string("GET"));
    if (method != "GET" && method != "POST")
        return std::unexpected("invalid request: method " + method);
    out.method = method;
    const auto url = request.find("url");
    if (url == request.end() || !url->is_string())
        return std::unexpected(std::string("invalid request: no url"));
    out.url = url->get<std::string>();
    if (const auto headers = request.find("headers");
        headers != request.end() && !headers->is_null()) {
        if (!headers->is_object()) return std::unexpected(std::string("invalid request: headers"));
        for (const auto& [name, value] : headers->items()) {
            // The type test comes first because get_ref throws on anything but a string. A colon
            // in a name would move part of it into the value: "A:B" with "c" would go out as
            // header A.
            if (!value.is_string() || !header_safe(name) ||
                !header_safe(value.get_ref<const std::string&>()) || name.empty() ||
                name.find(':') != std::string::npos)
                return std::unexpected("invalid request: header " + name);
            out.headers.emplace_back(name, value.get<std::string>());
        }
    }
    if (const auto body = request.find("body"); body != request.end() && !body->is_null()) {
        if (!body->is_string()) return std::unexpected(std::string("invalid request: body"));
        // Kept for either method, though perform sends it with POST only.
        out.body = body->get<std::string>();
    }
    return out;
}

nlohmann::json to_json(const HttpResponse& response) {
    return {{"status", response.status}, {"headers", response.headers}, {"body", response.body}};
}

HttpBridge::HttpBridge() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // One share may be used from several threads only with these lock callbacks. They receive this
    // as user data, so the bridge must stay at its address while the share exists.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpBridge::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpBridge::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpBridge::~HttpBridge() {
    workers_.reset();  // finish the transfers that use the share before it goes
    curl_share_cleanup(share_);
}

void HttpBridge::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The kind of data picks the mutex, so a name lookup does not hold up connection reuse. The
    // access mode is ignored: readers exclude each other too.
    static_cast<HttpBridge*>(self)->share_locks_[data].lock();
}

void HttpBridge::unlock_share(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpBridge*>(self)->share_locks_[data].unlock();
}

void HttpBridge::request(HttpRequest request,
                         std::function<void(std::expected<HttpResponse, std::string>)> done) {
    // The task owns the request and the callback. done runs on the worker, with the response or an
    // error text, so work that belongs to the main thread must be posted there.
    workers_->spawn(
        [this, request = std::move(request), done = std::move(done)] { done(perform(request)); });
}

std::expected<HttpResponse, std::string> HttpBridge::perform(const HttpRequest& request) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("http client unavailable"));
    HttpResponse response;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    // The page may reach web addresses only: no file:, no other protocols, also not by redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
    // Keeps libcurl from using signals for timeouts, which does not work with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can undo
    // libcurl keeps only the pointer, so the list is freed after the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    Transfer transfer{.curl = curl, .body = &response.body};
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    // Refuses early when the server announces too large a size; on_body covers replies that
    // announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_BODY));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        const std::string& body = request.body ? *request.body : std::string();
        // The size must be set before the copy below, or libcurl would measure the text up to its
        // first NUL. A POST without a body sends zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
#ifdef VELMORASTRIDE_TEST_CONTROL
    // Test builds only: trust the test service's own certificate authority.
    if (const char* ca = std::getenv("VELMORASTRIDE_TEST_CA_FILE"); ca && *ca)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
#endif

    const CURLcode code = curl_easy_perform(curl);
    // Read before the handle is cleaned up. An error status such as 404 is still a completed
    // transfer and comes back as a response, not as an error.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // This code comes from libcurl's own size check, which can stop the transfer before on_body
    // has noted a reason.
    if (code == CURLE_FILESIZE_EXCEEDED) transfer.refused = "the reply body is larger than 16 MiB";
    if (code != CURLE_OK && !transfer.refused.empty()) return std::unexpected(transfer.refused);
    // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
    // the code is used.
    if (code != CURLE_OK)
        return std::unexpected(std::string(*error ? error : curl_easy_strerror(code)));
    return response;
}

}  // namespace velmorastride::shell
