// What a simple-obfs server sends back: the HTTP reply head to drop, or the TLS server hello to
// skip and the application-data records after it.
//   input: mode (1 byte: even HTTP, odd TLS), piece size of the server's reads (1 byte), the
//          server's bytes
#include "proxy/obfs/http.h"
#include "proxy/obfs/tls.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const bool tls = in.byte() % 2 == 1;
    const std::size_t piece = in.byte();
    const auto server = in.rest();

    boost::asio::io_context io;
    // The first write goes before any read, as in a session: the request carries the first bytes.
    const Bytes first{'h', 'i'};
    std::unique_ptr<ProxyStream> stream;
    if (tls)
        stream = std::make_unique<proxy::obfs::ObfsTlsStream>(
            fuzz::scripted(server, piece),
            std::make_shared<const std::string>("obfs.example.test"));
    else
        stream = std::make_unique<proxy::obfs::ObfsHttpStream>(
            fuzz::scripted(server, piece),
            proxy::obfs::build_obfs_request_prefix("/", "obfs.example.test"));
    if (!fuzz::finish(io, stream->write(first))) fuzz::crash("the first write failed");
    fuzz::read_all(io, *stream);
    return 0;
}
