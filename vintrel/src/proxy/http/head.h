// The HTTP/1.1 head: read from a stream up to its blank line, and the request head as the HTTP
// proxy inbound parses, rewrites and writes it.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vintrel::proxy::http {

// The blank line that ends a head.
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";
// A request head longer than this (without its blank line) is refused by the HTTP proxy inbound.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

// A token (RFC 9110, 5.6.2): a method, a field name.
bool is_token(std::string_view s);
// Field names and protocol words compare without ASCII case.
bool iequals(std::string_view a, std::string_view b);

enum class HeadScan : std::uint8_t { More, Done, Bad };

// Looks through `bytes` from `from` for the blank line that ends a head, and gives its offset in
// `end`. A bare CR or LF, or a NUL, makes the head bad at once: the far side could split the head
// where we did not. `from` moves to where the next look resumes, so the bytes are looked at once.
HeadScan scan_head(ConstByteSpan bytes, std::size_t& from, std::size_t& end);

struct ReadHead {
    enum class Outcome : std::uint8_t {
        Whole,     // the head and its blank line are in `bytes`
        Ended,     // the stream ended first
        TooLarge,  // the head is longer than the bound
        Bad,       // a bare CR or LF, or a NUL (see scan_head)
    };
    Outcome outcome = Outcome::Ended;
    Bytes bytes;               // every byte read: the head, its blank line, what came after it
    std::size_t head_len = 0;  // Whole: the head's length without its blank line
};

// Reads `stream` until the blank line that ends a head; a head longer than `max_head` (without
// its blank line) is too large as soon as that much has come. A read error is that error.
Task<Result<ReadHead>> read_head(ProxyStream& stream, std::size_t max_head);

// A request target in one of the four forms of HTTP/1.1.
struct RequestTarget {
    enum class Form : std::uint8_t { Origin, Absolute, Authority, Asterisk };
    Form form = Form::Origin;
    std::string scheme;     // Absolute only, lower-cased
    std::string authority;  // Absolute and Authority, as written
    std::string host;       // host of the authority, brackets of an IP literal kept
    std::optional<std::uint16_t> port;
    std::string path_and_query;  // Origin and Absolute: path (possibly empty) and "?query"

    bool has_scheme() const { return form == Form::Absolute; }
    // The target as written on the request line.
    std::string to_string() const;
};

// Parses a request target; nothing for text that is none of the four forms.
std::optional<RequestTarget> parse_request_target(std::string_view text);

enum class HttpRequestKind : std::uint8_t { Other, Forward, Connect, Asterisk };

struct HttpRequestHead {
    std::string method;  // a token; case-sensitive
    RequestTarget uri;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpRequestKind kind = HttpRequestKind::Other;
};

IoError bad_request_error();
Result<HttpRequestHead> parse_request_head(ConstByteSpan head);
Bytes serialize_request_head(const HttpRequestHead& head);
// Sets the first header of that name (compared case-insensitively), or appends (name, value).
void set_header(HttpRequestHead& head, std::string_view name, std::string value);
Result<SocksAddr> uri_to_destination(const RequestTarget& uri);

// Every comma-separated element of every header with this name, trimmed, in order.
std::vector<std::string_view> header_list(const HttpRequestHead& head, std::string_view name);
// A protocol switch: an Upgrade header that Connection names.
bool wants_upgrade(const HttpRequestHead& head);
// A Content-Length that is a plain decimal number.
std::optional<std::uint64_t> content_length_value(std::string_view v);
// Heads whose body the origin could frame otherwise than we do, or that has no end at all.
bool unusable_framing(const HttpRequestHead& head);
// The head as the origin gets it: in origin form, for `destination`, without the headers about
// the client's own link to us.
void rewrite_to_origin(HttpRequestHead& head, const SocksAddr& destination);

}  // namespace vintrel::proxy::http
