// The HTTP upgrade that opens a WebSocket connection, on Beast's HTTP messages and parser over
// our own stream interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/proxy_stream.h"

namespace vintrel::proxy::ws {

// An upgrade's head is at most this long, without its blank line.
inline constexpr std::size_t kMaxHead = 16 * 1024;

// The request or response head read from `stream` by the HTTP head reader: the text up to and
// including the blank line, and what came after it in the same reads (the first frames).
struct HttpHead {
    // A bare CR or LF, or a NUL, came before the blank line: no HTTP head, refused before any
    // parser sees it (head and rest are empty).
    bool malformed = false;
    std::string head;
    Bytes rest;
};
// Fails with "header too large" past kMaxHead, and with kind unexpected end when the stream ends
// first.
Task<Result<HttpHead>> read_http_head(ProxyStream& stream);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455, 4.2.2).
std::string websocket_accept_key(std::string_view key);
// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string new_websocket_key();
// Tab, 0x20 to 0x7E and bytes from 0x80 on; no other control byte.
bool is_valid_header_value(std::string_view value);

}  // namespace vintrel::proxy::ws
