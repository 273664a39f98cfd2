#include "proxy/ws/handshake.h"

#include <stdexcept>

#include "common/crypto.h"

namespace vintrel::proxy::ws {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

}  // namespace

Task<Result<HttpHead>> read_http_head(ProxyStream& stream) {
    HttpHead out;
    Bytes buf(4096);
    for (;;) {
        auto n = co_await stream.read(buf);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0)
            co_return fail(
                IoError::unexpected_eof("connection closed before the end of the header"));
        const std::size_t scan_from = out.head.size() < 3 ? 0 : out.head.size() - 3;
        out.head.append(reinterpret_cast<const char*>(buf.data()), *n);
        const auto end = out.head.find("\r\n\r\n", scan_from);
        if (end != std::string::npos) {
            const std::size_t head_len = end + 4;
            out.rest.assign(out.head.begin() + static_cast<std::ptrdiff_t>(head_len),
                            out.head.end());
            out.head.resize(head_len);
            co_return out;
        }
        if (out.head.size() > kMaxHead) co_return fail_other("header too large");
    }
}

std::string websocket_accept_key(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = common::crypto::sha1(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return common::crypto::base64(digest);
}

std::string new_websocket_key() {
    std::array<std::uint8_t, 16> raw{};
    if (!common::crypto::random_bytes(raw))
        throw std::runtime_error("no random bytes for a websocket key");
    return common::crypto::base64(raw);
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                            std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
        return false;
    }
    return true;
}

}  // namespace vintrel::proxy::ws
