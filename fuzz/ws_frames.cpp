// WebSocket frames as either side reads them (masked from a client, unmasked from a server: pings,
// closes, fragments, lengths of every size), and the inbound's upgrade in front of them.
//   input: mode (1 byte: 0 a server's frames to our client, 1 a client's frames to our server,
//          2 a client's upgrade request to the inbound for path /ws, then its frames),
//          piece size of the peer's reads (1 byte), the peer's bytes
#include "proxy/ws/inbound.h"
#include "proxy/ws/stream.h"
#include "support/harness.h"

using namespace vintrel;
using proxy::ws::WebSocketStream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const auto mode = in.byte() % 3;
    const std::size_t piece = in.byte();
    const auto peer = in.rest();

    boost::asio::io_context io;
    if (mode < 2) {
        const auto role = mode == 0 ? WebSocketStream::Role::Client : WebSocketStream::Role::Server;
        WebSocketStream stream(fuzz::scripted(peer, piece), role);
        fuzz::read_all(io, stream);
        return 0;
    }
    (void)fuzz::accept(io, proxy::ws::WebSocketInboundStreamHandler("/ws"), peer, piece);
    return 0;
}
