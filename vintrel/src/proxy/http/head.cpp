/*
 * Reads an HTTP/1 request head from a stream, parses it and turns it into the form an origin
 * server expects. read_head collects bytes until scan_head finds the blank line, and
 * parse_request_head splits them into method, target and headers and picks the request's kind.
 * uri_to_destination tells where to connect; rewrite_to_origin then drops the headers of the
 * client's own link and shortens the target, and serialize_request_head gives the bytes to send.
 * The destination has to be taken before the rewrite, which discards the host from the target.
 */
#include "proxy/http/head.h"

#include "common/ip_literal.h"
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <span>

namespace vintrel::proxy::http {

namespace {

bool is_valid_utf8(std::string_view s) {
    return !common::utf8_validate({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The view borrows the bytes, so they must outlive it and everything cut from it.
std::string_view as_text(ConstByteSpan b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    // Text of nothing but whitespace ends here; substr would throw on a start of npos.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Folds ASCII letters only, whatever the locale, so header bytes above 0x7F compare exactly.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_scheme(std::string_view s) {
    // The emptiness test comes first because s[0] is read right after it.
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '+' || c == '-' || c == '.';
    });
}

// Host and optional port of an authority ("user@host:port"); false when it is malformed.
bool parse_authority(std::string_view auth, RequestTarget& t) {
    if (auth.empty()) return false;
    // The last '@' ends the user part, so "a@b@host" gives the host "host".
    auto at = auth.rfind('@');
    auto host_port = at == std::string_view::npos ? auth : auth.substr(at + 1);
    std::string_view host, port_text;
    bool has_port = false;
    if (!host_port.empty() && host_port.front() == '[') {
        auto close = host_port.find(']');
        if (close == std::string_view::npos) return false;
        // The host keeps its brackets: "[::1]:8080" gives host "[::1]" and port text "8080".
        // uri_to_destination takes them off later.
        host = host_port.substr(0, close + 1);
        auto rest = host_port.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            has_port = true;
            port_text = rest.substr(1);
        }
        // This checks the characters only; whether the text is a real IPv6 address is asked in
        // uri_to_destination.
        auto inner = host.substr(1, host.size() - 2);
        if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' ||
                       c == '%' || c == '-' || c == '_' || c == '~';
            }))
            return false;
    } else {
        auto colon = host_port.rfind(':');
        host = host_port.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = host_port.substr(colon + 1);
        }
        // An IPv6 address without brackets fails here: "::1" splits at its last colon and leaves
        // ":" as the host, which still contains a colon.
        if (host.empty() || host.find(':') != std::string_view::npos ||
            host.find_first_of("[]") != std::string_view::npos)
            return false;
    }
    // A colon with nothing after it, as in "host:", is accepted and leaves the port unset, just as
    // if there were no colon.
    if (has_port && !port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        // 32 bits leave room to read 65536 and refuse it by the range test; a number too big even
        // for that comes back as an error in ec.
        std::uint32_t p = 0;
        auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
        if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p > 65535)
            return false;
        // Nothing can fail from here on, so a false result means that t was left untouched.
        t.port = static_cast<std::uint16_t>(p);
    }
    t.authority = std::string(auth);
    t.host = std::string(host);
    return true;
}

// The absolute target rewritten to origin form: its path and query, "/" when there is no path.
std::string origin_form_of(const RequestTarget& t) {
    if (t.path_and_query.empty()) return "/";
    if (t.path_and_query.front() == '?') return "/" + t.path_and_query;
    return t.path_and_query;
}

bool has_header(const HttpRequestHead& head, std::string_view name) {
    return std::any_of(head.headers.begin(), head.headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

// Headers about the client's own link to us (RFC 9110, 7.6.1, and the old Proxy-Connection):
// the proxy credentials among them must never reach a site.
constexpr std::string_view kHopByHop[] = {
    "connection", "proxy-connection", "keep-alive", "proxy-authorization", "proxy-authenticate",
    "te",         "upgrade"};
// What Connection cannot take away: without them the origin would find another end of the
// request than we did, or another host.
constexpr std::string_view kEndToEnd[] = {"host", "content-length", "transfer-encoding"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](auto n) { return iequals(n, name); });
}

// Removes the hop-by-hop headers and those that Connection names, as a proxy must. The client's
// connection and the origin's are one pair here, so two tokens of Connection still concern the
// origin and stay, in the first Connection header: "close", and "upgrade" for a protocol switch
// (which keeps its Upgrade header too).
void strip_hop_by_hop(HttpRequestHead& head) {
    // Asked before any header changes, because the answer depends on the Connection and Upgrade
    // headers that the loop below edits.
    const bool upgrade = wants_upgrade(head);
    std::vector<std::string_view> tokens;  // as the client spelled them
    // These are copies, not views: the loop below overwrites and moves the header strings while it
    // still compares against these names.
    std::vector<std::string> named;
    for (auto n : header_list(head, "connection")) {
        if (iequals(n, "close") || (upgrade && iequals(n, "upgrade"))) {
            if (!listed(n, tokens)) tokens.push_back(n);
        } else if (!listed(n, kEndToEnd)) {
            // With "Connection: close, X-Foo, Host", "close" is a kept token, X-Foo lands here and
            // is removed below, and Host is ignored, so the Host header survives.
            named.emplace_back(n);
        }
    }
    std::string kept_tokens;
    // The tokens are views into the Connection values, so they are joined into a string of their
    // own before the loop replaces such a value.
    for (auto t : tokens) kept_tokens += (kept_tokens.empty() ? "" : ", ") + std::string(t);
    bool connection_kept = false;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& h : head.headers) {
        // The first Connection header takes the joined tokens. Later ones, or all of them when no
        // token is kept, fall to the next branch and are dropped, since "connection" is itself in
        // kHopByHop.
        if (!kept_tokens.empty() && !connection_kept && iequals(h.first, "connection")) {
            h.second = kept_tokens;
            connection_kept = true;
        } else if ((listed(h.first, kHopByHop) && !(upgrade && iequals(h.first, "upgrade"))) ||
                   std::any_of(named.begin(), named.end(),
                               [&](const auto& n) { return iequals(n, h.first); })) {
            continue;
        }
        kept.push_back(std::move(h));
    }
    head.headers = std::move(kept);
}

// Both length headers, or Content-Length values that differ or are no number: the origin and we
// could take the body's end from different ones.
bool ambiguous_length(const HttpRequestHead& head) {
    const auto lengths = header_list(head, "content-length");
    if (lengths.empty()) return false;
    // Looks for the header itself rather than its list items, so even an empty Transfer-Encoding
    // beside a Content-Length counts as a conflict.
    if (has_header(head, "transfer-encoding")) return true;
    const auto first = content_length_value(lengths.front());
    // Repeats are compared as numbers: "5, 5" passes, while "5, 6" and "5, x" do not, the last
    // because an empty optional differs from 5.
    return !first || std::any_of(lengths.begin() + 1, lengths.end(), [&](std::string_view v) {
        return content_length_value(v) != first;
    });
}

// A Transfer-Encoding whose final coding is not chunked (RFC 9112, 6.3): the body's end cannot
// be found, by us or by the origin.
bool unframed_body(const HttpRequestHead& head) {
    const auto codings = header_list(head, "transfer-encoding");
    // A Transfer-Encoding header with no coding in it names no final "chunked" either, so it
    // counts as unframed; having no such header is fine.
    if (codings.empty()) return has_header(head, "transfer-encoding");
    // Only the last coding matters: "gzip, chunked" is framed, "chunked, gzip" is not.
    return !iequals(codings.back(), "chunked");
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token(std::string_view s) {
    // all_of is true for an empty range, so emptiness has to be refused separately.
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Can be resumed: from says where the next call goes on, so bytes already checked are not scanned
// again. The caller must still keep the earlier bytes, because the test for the blank line looks
// back up to three places. Every line has to end in CR LF; a NUL, a lone CR or a lone LF makes the
// head Bad.
HeadScan scan_head(ConstByteSpan bytes, std::size_t& from, std::size_t& end) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
        const auto c = bytes[i];
        if (c == '\0') return HeadScan::Bad;
        if (c == '\r') {
            // A CR at the end of the data cannot be judged yet. Leaving from on it makes the next
            // call look at it again, together with the byte that follows.
            if (i + 1 == bytes.size()) {
                from = i;
                return HeadScan::More;
            }
            if (bytes[i + 1] != '\n') return HeadScan::Bad;
        } else if (c == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') return HeadScan::Bad;
            // The byte before this LF is already known to be a CR. In "A\r\n\r\n" the match comes
            // at i = 4, so end is 1, the length of the head without its terminator, and from is 5,
            // the first byte after it.
            if (i >= 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') {
                end = i - 3;
                from = i + 1;
                return HeadScan::Done;
            }
        }
    }
    from = bytes.size();
    return HeadScan::More;
}

// One read may bring more than the head, so bytes can also hold the start of the body; head_len
// tells where the head ends. When the stream ends before the terminator, the outcome keeps its
// initial value.
Task<Result<ReadHead>> read_head(ProxyStream& stream, std::size_t max_head) {
    ReadHead out;
    std::array<std::uint8_t, 1024> scratch;
    std::size_t scanned = 0;
    while (true) {
        auto n = co_await stream.read(scratch);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return out;
        out.bytes.insert(out.bytes.end(), scratch.begin(),
                         scratch.begin() + static_cast<std::ptrdiff_t>(*n));
        const auto scan = scan_head(out.bytes, scanned, out.head_len);
        if (scan == HeadScan::Done) {
            // The size is checked here too, since a single read can carry both the bytes beyond
            // the bound and the terminator.
            out.outcome =
                out.head_len > max_head ? ReadHead::Outcome::TooLarge : ReadHead::Outcome::Whole;
            co_return out;
        }
        if (scan == HeadScan::Bad) {
            out.outcome = ReadHead::Outcome::Bad;
            co_return out;
        }
        // No terminator yet, so the head is already longer than the bound.
        if (out.bytes.size() > max_head + kHeadEnd.size() - 1) {
            out.outcome = ReadHead::Outcome::TooLarge;
            co_return out;
        }
    }
}

std::string RequestTarget::to_string() const {
    switch (form) {
        case Form::Asterisk: return "*";
        case Form::Authority: return authority;
        case Form::Absolute: return scheme + "://" + authority + path_and_query;
        case Form::Origin: break;
    }
    return path_and_query;
}

std::optional<RequestTarget> parse_request_target(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Only visible ASCII belongs in a request target.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return std::nullopt;
    RequestTarget t;
    if (text == "*") {
        t.form = RequestTarget::Form::Asterisk;
        return t;
    }
    if (text.front() == '/') {
        t.form = RequestTarget::Form::Origin;
        // A fragment is cut off in both forms that have a path; without a '#', find gives npos and
        // the whole text is kept.
        t.path_and_query = std::string(text.substr(0, text.find('#')));
        return t;
    }
    auto sep = text.find("://");
    if (sep != std::string_view::npos && is_scheme(text.substr(0, sep))) {
        t.form = RequestTarget::Form::Absolute;
        // Stored in lower case because uri_to_destination compares it with "http" and "https"
        // exactly.
        for (char c : text.substr(0, sep)) t.scheme.push_back(lower(c));
        auto rest = text.substr(sep + 3);
        auto auth_end = rest.find_first_of("/?#");
        if (!parse_authority(rest.substr(0, auth_end), t)) return std::nullopt;
        if (auth_end != std::string_view::npos) {
            auto pq = rest.substr(auth_end);
            t.path_and_query = std::string(pq.substr(0, pq.find('#')));
        }
        return t;
    }
    if (text.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    t.form = RequestTarget::Form::Authority;
    if (!parse_authority(text, t)) return std::nullopt;
    return t;
}

IoError bad_request_error() {
    return IoError::other("bad request");
}

Result<HttpRequestHead> parse_request_head(ConstByteSpan head_bytes) {
    auto head = as_text(head_bytes);
    auto crlf = head.find("\r\n");
    auto line = head.substr(0, crlf);
    auto block = crlf == std::string_view::npos ? std::string_view{} : head.substr(crlf + 2);
    // A request line that is not UTF-8 is emptied, which makes the method test below fail and so
    // ends in the bad request error.
    if (!is_valid_utf8(line)) line = {};

    std::string_view fields[3];
    std::size_t nfields = 0;
    {
        // Splits at the first two spaces only, and the third field takes the rest. "GET /a" stops
        // with nfields at 2, so the version falls back to "HTTP/1.1". Two spaces after the method
        // give an empty target, which is refused.
        auto rest = line;
        for (; nfields < 2; ++nfields) {
            auto sp = rest.find(' ');
            fields[nfields] = rest.substr(0, sp);
            if (sp == std::string_view::npos) {
                ++nfields;
                rest = {};
                break;
            }
            rest = rest.substr(sp + 1);
            if (nfields == 1) {
                fields[2] = rest;
                nfields = 3;
                break;
            }
        }
    }

    HttpRequestHead out;
    if (!is_token(fields[0])) return fail(bad_request_error());
    out.method = std::string(fields[0]);
    auto target = parse_request_target(nfields >= 2 ? fields[1] : std::string_view{});
    if (!target) return fail(bad_request_error());
    out.uri = std::move(*target);
    out.version = nfields >= 3 ? std::string(fields[2]) : std::string("HTTP/1.1");

    // Header bytes travel as they came: HTTP headers are bytes, not UTF-8 (a Latin-1 file name).
    while (!block.empty()) {
        auto e = block.find("\r\n");
        auto piece = block.substr(0, e);
        block = e == std::string_view::npos ? std::string_view{} : block.substr(e + 2);
        // The first colon separates name and value, so "Host: a.b:80" keeps its port in the value.
        auto colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        out.headers.emplace_back(std::string(trim(piece.substr(0, colon))),
                                 std::string(trim(piece.substr(colon + 1))));
    }

    // The target's form is looked at before the method, so a CONNECT whose target has a scheme
    // counts as Forward. The method is compared exactly: "connect" is not CONNECT.
    if (out.uri.form == RequestTarget::Form::Asterisk)
        out.kind = HttpRequestKind::Asterisk;
    else if (out.uri.has_scheme())
        out.kind = HttpRequestKind::Forward;
    else if (out.method == "CONNECT")
        out.kind = HttpRequestKind::Connect;
    else
        out.kind = HttpRequestKind::Other;
    return out;
}

Bytes serialize_request_head(const HttpRequestHead& head) {
    std::string s;
    s.reserve(256);
    s += head.method;
    s += ' ';
    s += head.uri.to_string();
    s += ' ';
    s += head.version;
    s += "\r\n";
    // Headers go out in their stored order and spelling, but the space around the colon is made
    // uniform, because parsing trimmed it away.
    for (const auto& [n, v] : head.headers) {
        s += n;
        s += ": ";
        s += v;
        s += "\r\n";
    }
    // The empty line ends the head, so body bytes can be sent right after the result.
    s += "\r\n";
    return Bytes(s.begin(), s.end());
}

void set_header(HttpRequestHead& head, std::string_view name, std::string value) {
    for (auto& [n, v] : head.headers) {
        if (iequals(n, name)) {
            // The header keeps its place and the client's spelling of its name; only the value
            // changes.
            v = std::move(value);
            return;
        }
    }
    head.headers.emplace_back(std::string(name), std::move(value));
}

Result<SocksAddr> uri_to_destination(const RequestTarget& uri) {
    if (uri.form != RequestTarget::Form::Absolute && uri.form != RequestTarget::Form::Authority)
        return fail(bad_request_error());
    std::uint16_t port = 0;
    // A port in the target wins over the scheme's default. An authority target has no scheme, so
    // "a.b" without a port is an error, while "a.b:443" is fine.
    if (uri.port) {
        port = *uri.port;
    } else if (uri.scheme == "http") {
        port = 80;
    } else if (uri.scheme == "https") {
        port = 443;
    } else {
        return fail(bad_request_error());
    }
    std::string host = uri.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto inner = host.substr(1, host.size() - 2);
        // Brackets come off only around a real IPv6 literal: "[::1]" becomes "::1", and any other
        // bracketed text is passed on as it is.
        if (common::parse_ipv6_literal(inner)) host = std::move(inner);
    }
    return socks_addr_from_host_port(std::move(host), port);
}

// Joins all headers of one name into a single list, in order: "a,,b" and a later "c" give a, b, c,
// with empty items left out. The items are views into the header values, so they must not be used
// after those headers change.
std::vector<std::string_view> header_list(const HttpRequestHead& head, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : head.headers) {
        if (!iequals(n, name)) continue;
        std::string_view rest = v;
        while (true) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            if (!item.empty()) out.push_back(item);
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return out;
}

bool wants_upgrade(const HttpRequestHead& head) {
    // Both halves are required: an Upgrade header naming a protocol and the "upgrade" token in
    // Connection.
    if (header_list(head, "upgrade").empty()) return false;
    auto named = header_list(head, "connection");
    return std::any_of(named.begin(), named.end(), [](auto c) { return iequals(c, "upgrade"); });
}

std::optional<std::uint64_t> content_length_value(std::string_view v) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The end pointer must reach the end of the text, which refuses "12a", and a value beyond 64
    // bits sets ec. The test for empty text also guards the call to front().
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || v.front() == '+')
        return std::nullopt;
    return n;
}

// Gives the same answer before and after rewrite_to_origin, since strip_hop_by_hop keeps both
// length headers even when Connection names them.
bool unusable_framing(const HttpRequestHead& head) {
    return ambiguous_length(head) || unframed_body(head);
}

void rewrite_to_origin(HttpRequestHead& head, const SocksAddr& destination) {
    strip_hop_by_hop(head);
    RequestTarget origin;
    origin.form = RequestTarget::Form::Origin;
    // Built from the old target, so it has to come before head.uri is replaced. Afterwards
    // uri_to_destination would fail on this head, because it refuses the origin form.
    origin.path_and_query = origin_form_of(head.uri);
    head.uri = std::move(origin);
    // The Host header follows the destination, not what the client wrote, and is added when the
    // client sent none.
    set_header(head, "host", format_socks_addr(destination));
}

}  // namespace vintrel::proxy::http
