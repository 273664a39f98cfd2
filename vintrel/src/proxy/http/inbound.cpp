#include "proxy/http/inbound.h"

#include "proxy/chain/handshake_bound.h"

#include "common/ip_literal.h"
#include "common/race.h"
#include "common/utf8.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <cctype>
#include <charconv>
#include <cstring>
#include <span>

namespace vintrel::proxy::http {

namespace {

constexpr std::string_view kConnectReply = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
// What a refused client may still send before it reads the answer (a head of a megabyte, say)
// is read and dropped up to this much, and for this long, so that the connection closes in order,
// answer included; a client that sends on slowly is cut at the time.
constexpr std::size_t kMaxDrainAfterRefusal = 4 * 1024 * 1024;
constexpr auto kMaxDrainTimeAfterRefusal = std::chrono::seconds(2);
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// A chunk-size or trailer line longer than this is not HTTP.
constexpr std::size_t kMaxFramingLine = 8 * 1024;

bool is_valid_utf8(std::string_view s) {
    return !common::utf8_validate({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string_view as_text(ConstByteSpan b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_scheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '+' || c == '-' || c == '.';
    });
}

// Host and optional port of an authority ("user@host:port"); false when it is malformed.
bool parse_authority(std::string_view auth, RequestTarget& t) {
    if (auth.empty()) return false;
    auto at = auth.rfind('@');
    auto host_port = at == std::string_view::npos ? auth : auth.substr(at + 1);
    std::string_view host, port_text;
    bool has_port = false;
    if (!host_port.empty() && host_port.front() == '[') {
        auto close = host_port.find(']');
        if (close == std::string_view::npos) return false;
        host = host_port.substr(0, close + 1);
        auto rest = host_port.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            has_port = true;
            port_text = rest.substr(1);
        }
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
        if (host.empty() || host.find(':') != std::string_view::npos ||
            host.find_first_of("[]") != std::string_view::npos)
            return false;
    }
    if (has_port && !port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        std::uint32_t p = 0;
        auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
        if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p > 65535)
            return false;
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

bool same_destination(const SocksAddr& a, const SocksAddr& b) {
    if (a.is_ip() != b.is_ip()) return false;
    if (a.is_ip()) return a.ip() == b.ip();
    return a.domain().port == b.domain().port && iequals(a.domain().host, b.domain().host);
}

// Every comma-separated element of every header with this name, trimmed, in order.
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

bool has_header(const HttpRequestHead& head, std::string_view name) {
    return std::any_of(head.headers.begin(), head.headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

// A protocol switch: an Upgrade header that Connection names.
bool wants_upgrade(const HttpRequestHead& head) {
    if (header_list(head, "upgrade").empty()) return false;
    auto named = header_list(head, "connection");
    return std::any_of(named.begin(), named.end(), [](auto c) { return iequals(c, "upgrade"); });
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
    const bool upgrade = wants_upgrade(head);
    std::vector<std::string_view> tokens;  // as the client spelled them
    std::vector<std::string> named;
    for (auto n : header_list(head, "connection")) {
        if (iequals(n, "close") || (upgrade && iequals(n, "upgrade"))) {
            if (!listed(n, tokens)) tokens.push_back(n);
        } else if (!listed(n, kEndToEnd)) {
            named.emplace_back(n);
        }
    }
    std::string kept_tokens;
    for (auto t : tokens) kept_tokens += (kept_tokens.empty() ? "" : ", ") + std::string(t);
    bool connection_kept = false;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& h : head.headers) {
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

void rewrite_to_origin(HttpRequestHead& head, const SocksAddr& destination) {
    strip_hop_by_hop(head);
    RequestTarget origin;
    origin.form = RequestTarget::Form::Origin;
    origin.path_and_query = origin_form_of(head.uri);
    head.uri = std::move(origin);
    set_header(head, "host", format_socks_addr(destination));
}

// A Content-Length that is a plain decimal number.
std::optional<std::uint64_t> content_length_value(std::string_view v) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || v.front() == '+')
        return std::nullopt;
    return n;
}

// Both length headers, or Content-Length values that differ or are no number: the origin and we
// could take the body's end from different ones.
bool ambiguous_length(const HttpRequestHead& head) {
    const auto lengths = header_list(head, "content-length");
    if (lengths.empty()) return false;
    if (has_header(head, "transfer-encoding")) return true;
    const auto first = content_length_value(lengths.front());
    return !first || std::any_of(lengths.begin() + 1, lengths.end(), [&](std::string_view v) {
        return content_length_value(v) != first;
    });
}

// A Transfer-Encoding whose final coding is not chunked (RFC 9112, 6.3): the body's end cannot
// be found, by us or by the origin.
bool unframed_body(const HttpRequestHead& head) {
    const auto codings = header_list(head, "transfer-encoding");
    if (codings.empty()) return has_header(head, "transfer-encoding");
    return !iequals(codings.back(), "chunked");
}

// Heads whose body the origin could frame otherwise than we do, or that has no end at all.
bool unusable_framing(const HttpRequestHead& head) {
    return ambiguous_length(head) || unframed_body(head);
}

// Heads that an origin could read otherwise than we do are answered with 400 and closed, as a
// standard proxy does; a failed write changes nothing, the connection closes either way. Closing
// with unread bytes would reset the connection and could take the answer with it, so what the
// client still sends is read and dropped until it closes (within a head's size and the
// handshake's time-out). A head past the size limit is answered 431 the same way.
Task<void> answer_and_close(ProxyStream& client, std::string_view answer) {
    auto reply = ConstByteSpan(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    if (!co_await write_all(client, reply) || !co_await client.flush() ||
        !co_await client.shutdown())
        co_return;
    const auto until = std::chrono::steady_clock::now() + kMaxDrainTimeAfterRefusal;
    std::array<std::uint8_t, 1024> sink;
    for (std::size_t drained = 0; drained <= kMaxDrainAfterRefusal;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return;
        auto n = co_await common::with_timeout(client.read(sink), left, "timed out");
        if (!n || *n == 0) co_return;
        drained += *n;
    }
}

enum class HeadScan : std::uint8_t { More, Done, Bad };

// Looks through `bytes` from `from` for the blank line that ends a head, and gives its offset in
// `end`. A bare CR or LF, or a NUL, makes the head bad at once: an origin could split the head
// where we did not. `from` moves to where the next look resumes, so the bytes are looked at once.
HeadScan scan_head(ConstByteSpan bytes, std::size_t& from, std::size_t& end) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
        const auto c = bytes[i];
        if (c == '\0') return HeadScan::Bad;
        if (c == '\r') {
            if (i + 1 == bytes.size()) {
                from = i;
                return HeadScan::More;
            }
            if (bytes[i + 1] != '\n') return HeadScan::Bad;
        } else if (c == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') return HeadScan::Bad;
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

}  // namespace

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
        t.path_and_query = std::string(text.substr(0, text.find('#')));
        return t;
    }
    auto sep = text.find("://");
    if (sep != std::string_view::npos && is_scheme(text.substr(0, sep))) {
        t.form = RequestTarget::Form::Absolute;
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
    if (!is_valid_utf8(line)) line = {};

    std::string_view fields[3];
    std::size_t nfields = 0;
    {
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
        auto colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        out.headers.emplace_back(std::string(trim(piece.substr(0, colon))),
                                 std::string(trim(piece.substr(colon + 1))));
    }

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
    for (const auto& [n, v] : head.headers) {
        s += n;
        s += ": ";
        s += v;
        s += "\r\n";
    }
    s += "\r\n";
    return Bytes(s.begin(), s.end());
}

void set_header(HttpRequestHead& head, std::string_view name, std::string value) {
    for (auto& [n, v] : head.headers) {
        if (iequals(n, name)) {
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
        if (common::parse_ipv6_literal(inner)) host = std::move(inner);
    }
    return socks_addr_from_host_port(std::move(host), port);
}

// ---- HttpInboundStream ----------------------------------------------------------------------

HttpInboundStream::HttpInboundStream(Bytes pending, ProxyStreamPtr stream)
    : ForwardingStream(std::move(stream)), pending_(std::move(pending)), state_(State::Raw) {}

HttpInboundStream::HttpInboundStream(Bytes pending, ProxyStreamPtr stream,
                                     const HttpRequestHead& first, SocksAddr destination,
                                     Bytes early)
    : ForwardingStream(std::move(stream)),
      pending_(std::move(pending)),
      destination_(std::move(destination)),
      inbuf_(std::move(early)) {
    start_body(first);
}

void HttpInboundStream::start_body(const HttpRequestHead& head) {
    // A protocol switch leaves HTTP behind: what follows belongs to the same server.
    if (wants_upgrade(head)) {
        state_ = State::Raw;
        return;
    }
    auto te = header_list(head, "transfer-encoding");
    if (!te.empty()) {
        // Without chunked as the last coding the body has no end we could find.
        state_ = iequals(te.back(), "chunked") ? State::ChunkSize : State::Ended;
        return;
    }
    auto cl = header_list(head, "content-length");
    if (cl.empty()) {
        state_ = State::Head;
        return;
    }
    // Heads with unusable lengths never get here (ambiguous_length); refused all the same.
    const auto length = content_length_value(cl.front());
    if (!length) {
        state_ = State::Ended;
        return;
    }
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::Head : State::Body;
}

std::optional<std::size_t> HttpInboundStream::line_end() const {
    auto text = as_text(inbuf_);
    auto e = text.find("\r\n");
    if (e == std::string_view::npos) return std::nullopt;
    return e + 2;
}

void HttpInboundStream::emit_from_inbuf(std::size_t n) {
    if (pending_pos_ == pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
    }
    pending_.insert(pending_.end(), inbuf_.begin(),
                    inbuf_.begin() + static_cast<std::ptrdiff_t>(n));
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(n));
}

void HttpInboundStream::frame() {
    while (!inbuf_.empty()) {
        switch (state_) {
            case State::Raw: emit_from_inbuf(inbuf_.size()); return;
            case State::Ended: inbuf_.clear(); return;
            case State::Body:
            case State::ChunkData: {
                auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, inbuf_.size()));
                emit_from_inbuf(n);
                remaining_ -= n;
                if (remaining_ == 0)
                    state_ = state_ == State::Body ? State::Head : State::ChunkCrlf;
                break;
            }
            case State::ChunkCrlf: {
                if (inbuf_.size() < 2) return;
                if (inbuf_[0] != '\r' || inbuf_[1] != '\n') {
                    state_ = State::Ended;
                    break;
                }
                emit_from_inbuf(2);
                state_ = State::ChunkSize;
                break;
            }
            case State::ChunkSize:
            case State::Trailers: {
                auto end = line_end();
                if (!end) {
                    if (inbuf_.size() > kMaxFramingLine) state_ = State::Ended;
                    return;
                }
                auto line = as_text(ConstByteSpan(inbuf_.data(), *end - 2));
                if (state_ == State::Trailers) {
                    emit_from_inbuf(*end);
                    if (line.empty()) state_ = State::Head;
                    break;
                }
                auto digits = line.substr(0, line.find_first_of("; \t"));
                std::uint64_t size = 0;
                auto [p, ec] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
                    state_ = State::Ended;
                    break;
                }
                emit_from_inbuf(*end);
                remaining_ = size;
                state_ = size == 0 ? State::Trailers : State::ChunkData;
                break;
            }
            case State::Head: {
                // Empty lines between requests are allowed and carry nothing.
                while (inbuf_.size() >= 2 && inbuf_[0] == '\r' && inbuf_[1] == '\n')
                    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 2);
                std::size_t scanned = 0, p = 0;
                const auto scan = scan_head(inbuf_, scanned, p);
                if (scan == HeadScan::More) {
                    if (inbuf_.size() > kMaxRequestHead + kHeadEnd.size()) state_ = State::Ended;
                    return;
                }
                // A head that the origin could read otherwise is not passed on; the client is
                // already reading the origin's answers, so the upload just ends.
                auto head = scan == HeadScan::Done && p <= kMaxRequestHead
                                ? parse_request_head(ConstByteSpan(inbuf_.data(), p))
                                : Result<HttpRequestHead>(fail(bad_request_error()));
                std::optional<SocksAddr> dest;
                if (head && head->kind == HttpRequestKind::Forward && !unusable_framing(*head)) {
                    if (auto d = uri_to_destination(head->uri)) dest = std::move(*d);
                }
                // Anything but a forwarded request for the same server goes to a new connection.
                if (!dest || !same_destination(*dest, *destination_)) {
                    state_ = State::Ended;
                    break;
                }
                rewrite_to_origin(*head, *dest);
                auto bytes = serialize_request_head(*head);
                if (pending_pos_ == pending_.size()) {
                    pending_.clear();
                    pending_pos_ = 0;
                }
                pending_.insert(pending_.end(), bytes.begin(), bytes.end());
                inbuf_.erase(inbuf_.begin(),
                             inbuf_.begin() + static_cast<std::ptrdiff_t>(p + kHeadEnd.size()));
                start_body(*head);
                break;
            }
        }
    }
}

std::optional<std::size_t> HttpInboundStream::take_ready(ByteSpan buf) {
    while (true) {
        if (pending_pos_ < pending_.size()) {
            auto n = std::min(buf.size(), pending_.size() - pending_pos_);
            std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            if (pending_pos_ == pending_.size()) {
                // Handed out: a tunnel that idles keeps no copy of its request head.
                pending_ = Bytes{};
                pending_pos_ = 0;
            }
            return n;
        }
        if (state_ == State::Ended) return std::size_t{0};
        if (inbuf_.empty()) {
            if (inbuf_.capacity() != 0) inbuf_ = Bytes{};
            return std::nullopt;
        }
        auto before = state_;
        auto size = inbuf_.size();
        frame();
        if (pending_pos_ < pending_.size() || state_ == State::Ended) continue;
        if (state_ != before || inbuf_.size() != size) continue;
        return std::nullopt;
    }
}

bool HttpInboundStream::reads_straight() const {
    return state_ == State::Raw ||
           ((state_ == State::Body || state_ == State::ChunkData) && inbuf_.empty());
}

ByteSpan HttpInboundStream::straight_span(ByteSpan buf) const {
    if (state_ == State::Raw) return buf;
    return buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size())));
}

void HttpInboundStream::count_straight(std::size_t n) {
    if (state_ == State::Raw || n == 0) return;
    remaining_ -= n;
    if (remaining_ == 0) state_ = state_ == State::Body ? State::Head : State::ChunkCrlf;
}

Task<Result<std::size_t>> HttpInboundStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    while (true) {
        if (auto ready = take_ready(buf)) co_return *ready;
        if (reads_straight()) {
            // Tunnel and body bytes go straight into the caller's buffer.
            auto n = co_await inner_->read(straight_span(buf));
            if (n) count_straight(*n);
            co_return n;
        }
        // Framing needs more bytes of a head or a chunk line. Taken from the heap, not kept in the
        // frame: every tunnel's read frame would hold it while the tunnel idles.
        constexpr std::size_t kFramingRead = 4096;
        auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kFramingRead);
        auto n = co_await inner_->read(ByteSpan(scratch.get(), kFramingRead));
        if (!n || *n == 0) co_return n;
        inbuf_.insert(inbuf_.end(), scratch.get(), scratch.get() + *n);
    }
}

std::optional<Result<std::size_t>> HttpInboundStream::try_read(ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (auto ready = take_ready(buf)) return Result<std::size_t>(*ready);
    // Only the awaitable read frames heads and chunk lines.
    if (!reads_straight()) return std::nullopt;
    auto n = inner_->try_read(straight_span(buf));
    if (n && *n) count_straight(**n);
    return n;
}

boost::asio::ip::tcp::socket* HttpInboundStream::splice_socket(SpliceSide side) {
    if (side == SpliceSide::Read &&
        (state_ != State::Raw || pending_pos_ < pending_.size() || !inbuf_.empty()))
        return nullptr;
    return inner_->splice_socket(side);
}

// ---- Handshake ------------------------------------------------------------------------------

namespace {

enum class HeadRead : std::uint8_t { Whole, TooLarge, Bad };

// Reads until the blank line that ends the head: `acc` gets every byte read, `head_len` the
// head's length without the blank line.
Task<Result<HeadRead>> read_head(ProxyStream& stream, Bytes& acc, std::size_t& head_len) {
    std::array<std::uint8_t, 1024> scratch;
    std::size_t scanned = 0;
    while (true) {
        auto n = co_await stream.read(scratch);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0)
            co_return fail(IoError::unexpected_eof("end of stream inside the request head"));
        acc.insert(acc.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
        const auto scan = scan_head(acc, scanned, head_len);
        if (scan == HeadScan::Done)
            co_return head_len > kMaxRequestHead ? HeadRead::TooLarge : HeadRead::Whole;
        if (scan == HeadScan::Bad) co_return HeadRead::Bad;
        // No terminator yet, so the head is already longer than the limit.
        if (acc.size() > kMaxRequestHead + kHeadEnd.size() - 1) co_return HeadRead::TooLarge;
    }
}

}  // namespace

const std::shared_ptr<chain::HandshakeBound>& HttpInboundStreamHandler::heads_in_progress() {
    // Every application of the desktop comes from one address, the loopback one, so an address
    // may have as many heads under way as its network: a burst of a browser's connections is
    // never refused, while the heads of a host that owns a whole network stay within a quarter
    // of the node's.
    static const auto bound = std::make_shared<chain::HandshakeBound>(
        chain::HandshakeBound::Limits{.per_address = 512, .per_network = 512, .per_node = 2048});
    return bound;
}

Task<Result<InboundTransport>> HttpInboundStreamHandler::handle(Session session,
                                                                ProxyStreamPtr stream) const {
    // Until its head is read and answered, a connection counts against its client's address and
    // network and the node: a host with many addresses that trickles heads, or never ends them,
    // cannot take every connection the listener could serve.
    auto ticket = chain::HandshakeBound::enter(bound_, session.source.ip);
    if (!ticket) co_return fail_other("too many request heads in progress");
    Bytes acc;
    std::size_t head_len = 0;
    // A head comes whole at once from every client there is; one that trickles in is cut at a
    // time of its own, well before the accept time-out.
    auto read = co_await common::with_timeout(read_head(*stream, acc, head_len), head_timeout_,
                                              "timed out reading the request head");
    if (!read) co_return fail(std::move(read.error()));
    if (*read == HeadRead::Bad) {
        co_await answer_and_close(*stream, kBadRequestReply);
        co_return fail(bad_request_error());
    }
    if (*read == HeadRead::TooLarge) {
        co_await answer_and_close(*stream, kHeadTooLargeReply);
        co_return fail_other("request head too large");
    }

    auto head = parse_request_head(ConstByteSpan(acc.data(), head_len));
    if (!head) co_return fail(std::move(head.error()));
    if (head->kind == HttpRequestKind::Forward && unusable_framing(*head)) {
        co_await answer_and_close(*stream, kBadRequestReply);
        co_return fail(bad_request_error());
    }
    auto destination = uri_to_destination(head->uri);
    if (!destination) co_return fail(std::move(destination.error()));
    Bytes early(acc.begin() + static_cast<std::ptrdiff_t>(head_len + kHeadEnd.size()), acc.end());

    ProxyStreamPtr out;
    switch (head->kind) {
        case HttpRequestKind::Connect: {
            auto reply = ConstByteSpan(reinterpret_cast<const std::uint8_t*>(kConnectReply.data()),
                                       kConnectReply.size());
            if (auto w = co_await write_all(*stream, reply); !w)
                co_return fail(std::move(w.error()));
            // Bytes the client sent ahead of the reply belong to the tunnel: keep them.
            out = std::make_unique<HttpInboundStream>(std::move(early), std::move(stream));
            break;
        }
        case HttpRequestKind::Forward: {
            // The body is framed by the head as the origin gets it.
            rewrite_to_origin(*head, *destination);
            out = std::make_unique<HttpInboundStream>(serialize_request_head(*head),
                                                      std::move(stream), *head, *destination,
                                                      std::move(early));
            break;
        }
        case HttpRequestKind::Other:
        case HttpRequestKind::Asterisk: co_return fail(bad_request_error());
    }
    session.destination = std::move(*destination);
    co_return InboundTransport{InboundStreamItem{std::move(out), std::move(session)}};
}

}  // namespace vintrel::proxy::http
