// The local HTTP proxy's side of a client connection: the request head, then (for a forwarded
// request) the body framing and every later request on the same connection.
//   input: piece size of the client's reads (1 byte), the client's bytes
#include "proxy/http/head.h"
#include "proxy/http/inbound.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const std::size_t piece = in.byte();
    const auto client = in.rest();

    // The head parser on its own, as the handler calls it on everything before the blank line.
    (void)proxy::http::parse_request_head(client);

    boost::asio::io_context io;
    (void)fuzz::accept(io, proxy::http::HttpInboundStreamHandler(), client, piece);
    return 0;
}
