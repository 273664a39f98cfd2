// The HTTP upgrade that opens a WebSocket connection, on Beast's HTTP messages and parser over
// our own stream interface.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/proxy_stream.h"

namespace vintrel::proxy::ws {

// The request or response head read from `stream`: the text up to and including the blank
// line, and what came after it in the same reads (the first frames).
struct HttpHead {
    std::string head;
    Bytes rest;
};
// Fails with "header too large" past 16 KiB, and with kind unexpected end when the stream ends
// first.
Task<Result<HttpHead>> read_http_head(ProxyStream& stream);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455, 4.2.2).
std::string websocket_accept_key(std::string_view key);
// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string new_websocket_key();

// An HTTP field name: one or more token characters (RFC 9110, 5.6.2).
bool is_valid_header_name(std::string_view name);
// Tab, 0x20 to 0x7E and bytes from 0x80 on; no other control byte.
bool is_valid_header_value(std::string_view value);

}  // namespace vintrel::proxy::ws
