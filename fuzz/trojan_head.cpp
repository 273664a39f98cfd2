// The trojan inbound: the client's key, command and target, then either the tunnel's bytes or the
// UDP frames the connection carries.
//   input: piece size of the client's reads (1 byte), the client's bytes (the password is "fuzz",
//          so the seeds start with its key, the hex SHA-224 of it)
#include "proxy/trojan/inbound.h"
#include "proxy/trojan/protocol.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const std::size_t piece = in.byte();
    const auto client = in.rest();

    boost::asio::io_context io;
    static const proxy::trojan::TrojanInboundStreamHandler handler(
        proxy::trojan::trojan_password_keys({"fuzz"}));
    auto transport = fuzz::accept(io, handler, client, piece);
    if (!transport) return 0;
    if (auto* udp = std::get_if<proxy::InboundDatagramItem>(&*transport)) {
        auto [recv, send] = udp->datagram->split();
        Bytes buf(2048);  // shorter than the longest frame: an oversized payload is skipped
        for (int i = 0; i < 4096; ++i) {
            auto packet = fuzz::finish(io, recv->recv_from(buf));
            if (!packet && packet.error().kind == proxy::DatagramRecvError::Kind::Fatal) break;
            if (packet && packet->len > buf.size())
                fuzz::crash("a datagram longer than its buffer");
        }
    }
    return 0;
}
