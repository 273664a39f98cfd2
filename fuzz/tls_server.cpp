// The TLS inbound's server handshake: the records a client sends to a node's ["tls", ...] port,
// pumped through OpenSSL's memory buffers, then the decrypted stream read to its end. Nothing is
// known of the client before this, so every byte of it is the fuzzer's.
//   input: piece size of the client's reads (1 byte), the client's bytes (the seeds are
//          ClientHellos of TLS 1.3 and 1.2 clients)
#include "proxy/tls/inbound.h"
#include "proxy/tls/test_certs.h"
#include "support/harness.h"

#include <filesystem>

using namespace vintrel;

namespace {

// One throw-away certificate and key for the whole run, read the way a node reads its files.
const proxy::tls::TlsInboundStreamHandler& handler() {
    static const auto built = [] {
        const auto leaf = test::make_cert("node.test", "DNS:node.test", nullptr, false);
        const auto cert = test::write_temp_file("fuzz-server.pem", leaf.cert_pem());
        const auto key = test::write_temp_file("fuzz-server.key", test::key_pem(leaf.key.get()));
        auto h = proxy::tls::new_tls_server_config(cert, key);
        std::filesystem::remove_all(std::filesystem::path(cert).parent_path());
        if (!h) fuzz::crash("cannot build the tls server");
        return std::move(*h);
    }();
    return *built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const std::size_t piece = in.byte();
    const auto client = in.rest();
    boost::asio::io_context io;
    (void)fuzz::accept(io, handler(), client, piece);
    return 0;
}
