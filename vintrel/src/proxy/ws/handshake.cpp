/*
 * Holds the pieces of the WebSocket upgrade: reading one HTTP head off a stream, making and
 * answering the handshake key, and checking header values. The reader splits what it received at
 * the blank line, so bytes beyond it stay available to the caller.
 */
#include "proxy/ws/handshake.h"

#include <stdexcept>

#include "common/crypto.h"
#include "proxy/http/head.h"

namespace vintrel::proxy::ws {

Task<Result<HttpHead>> read_http_head(ProxyStream& stream) {
    using Outcome = http::ReadHead::Outcome;
    auto read = co_await http::read_head(stream, kMaxHead);
    if (!read) co_return fail(std::move(read.error()));
    HttpHead out;
    switch (read->outcome) {
        case Outcome::Whole: break;
        case Outcome::Ended:
            co_return fail(
                IoError::unexpected_eof("connection closed before the end of the header"));
        case Outcome::TooLarge: co_return fail_other("header too large");
        // A success value, not an error, so the caller must test the flag before using head.
        case Outcome::Bad: out.malformed = true; co_return out;
    }
    const auto end =
        read->bytes.begin() + static_cast<std::ptrdiff_t>(read->head_len + http::kHeadEnd.size());
    out.head.assign(read->bytes.begin(), end);
    out.rest.assign(end, read->bytes.end());
    co_return out;
}

std::string websocket_accept_key(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = common::crypto::sha1(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The 20-byte digest becomes 28 characters of base64.
    return common::crypto::base64(digest);
}

std::string new_websocket_key() {
    std::array<std::uint8_t, 16> raw{};
    if (!common::crypto::random_bytes(raw))
        throw std::runtime_error("no random bytes for a websocket key");
    return common::crypto::base64(raw);
}

bool is_valid_header_value(std::string_view value) {
    // Taken as unsigned: with a signed char, bytes from 0x80 on would be negative and fail the
    // range test.
    for (unsigned char c : value) {
        if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
        return false;
    }
    return true;
}

}  // namespace vintrel::proxy::ws
