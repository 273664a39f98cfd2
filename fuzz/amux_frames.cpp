// The multiplexer's frames: the frame reader alone, and the accepting end of a connection, which
// opens a stream for every new id, queues data for it and forgets it after a FIN.
//   input: mode (1 byte: 0 the frame reader, 1 the acceptor), piece size of the peer's reads
//          (1 byte), the peer's frames
#include <boost/asio/detached.hpp>

#include "proxy/amux/frame.h"
#include "proxy/amux/session.h"
#include "support/harness.h"

using namespace vintrel;
namespace asio = boost::asio;

namespace {

Task<void> read_stream(std::unique_ptr<proxy::amux::MuxStream> stream) {
    Bytes buf(4096);
    for (int i = 0; i < 1 << 16; ++i) {
        auto n = co_await stream->read(buf);
        if (!n || *n == 0) co_return;
    }
}

// Every stream the peer opens is read to its end by a task of its own, as the dispatcher would.
Task<void> accept_all(proxy::amux::MuxAcceptor& acceptor) {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 1 << 16; ++i) {
        auto stream = co_await acceptor.accept();
        if (!stream) co_return;
        asio::co_spawn(executor, read_stream(std::move(stream)), asio::detached);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const auto mode = in.byte() % 2;
    const std::size_t piece = in.byte();
    const auto peer = in.rest();

    asio::io_context io;
    if (mode == 0) {
        proxy::amux::MuxFrameReader reader(fuzz::scripted(peer, piece));
        for (int i = 0; i < 1 << 16; ++i) {
            auto frame = fuzz::finish(io, reader.next());
            if (!frame) break;
            if (frame->payload.size() > proxy::amux::MAX_STREAM_FRAME_DATA_LEN)
                fuzz::crash("an oversized frame");
        }
        return 0;
    }
    // The acceptor forgets a stream seconds after its FIN; those timers are not waited for: the
    // context is dropped with them, once everything the frames started has run.
    proxy::amux::MuxAcceptor acceptor(io.get_executor(), fuzz::scripted(peer, piece));
    asio::co_spawn(io, accept_all(acceptor), asio::detached);
    fuzz::settle(io);
    return 0;
}
