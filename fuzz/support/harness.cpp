/*
 * Cuts input bytes into a scripted peer stream and drives coroutines over it on the caller's
 * io_context, aborting when a check fails. An inbound handshake runs through finish, and a stream
 * it yields goes to read_all, which calls finish again for each awaited read, so one context is
 * run many times. Only the log descriptor outlives an input.
 */
#include "support/harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/logger.h"

namespace vintrel::fuzz {

std::deque<Bytes> pieces(ConstByteSpan data, std::size_t piece) {
    std::deque<Bytes> out;
    // Empty data leaves piece at 0, but the loop then never runs and the result is empty. Five
    // bytes with piece 2 become reads of 2, 2 and 1.
    if (piece == 0) piece = data.size();
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto n = std::min(piece, data.size() - at);
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

std::unique_ptr<test::ScriptedStream> scripted(ConstByteSpan data, std::size_t piece) {
    return std::make_unique<test::ScriptedStream>(pieces(data, piece));
}

void crash(const char* what) {
    std::fprintf(stderr, "fuzz harness: %s\n", what);
    std::abort();
}

void settle(boost::asio::io_context& io) {
    // A context that ran out of work stays stopped, and poll would return 0 at once without this.
    io.restart();
    while (io.poll() > 0) {
    }
}

void read_all(boost::asio::io_context& io, ProxyStream& stream, std::size_t buf_size,
              std::size_t max_reads) {
    Bytes buf(buf_size);
    for (std::size_t i = 0; i < max_reads; ++i) {
        std::optional<Result<std::size_t>> n;
        if (i % 2 == 1) n = stream.try_read(buf);
        // Reached on even turns, and on odd ones when try_read had no result to give.
        if (!n) n = finish(io, stream.read(buf));
        if (!*n || **n == 0) return;
        if (**n > buf.size()) crash("a read reports more bytes than its buffer holds");
    }
}

Result<proxy::InboundTransport> accept(boost::asio::io_context& io,
                                       const proxy::InboundStreamHandler& handler,
                                       ConstByteSpan client, std::size_t piece) {
    Session session = new_default_session();
    session.source = *SocketAddr::parse("127.0.0.9:4000");
    session.local_addr = *SocketAddr::parse("127.0.0.1:1080");
    // The transport owns the stream, so the caller gets it back already drained.
    auto transport = finish(io, handler.handle(std::move(session), scripted(client, piece)));
    if (transport)
        if (auto* item = std::get_if<proxy::InboundStreamItem>(&*transport))
            read_all(io, *item->stream);
    return transport;
}

void log_everything() {
    // A log file must be a regular file, so the lines go to one in memory, emptied before every
    // input: a long fuzzing run then holds only the last input's lines.
    static const int file = [] {
        // The descriptor stays open for the process's life, since the path below names it and each
        // later call truncates it.
        const int fd = ::memfd_create("vintrel-fuzz-log", MFD_CLOEXEC);
        if (fd < 0) crash("cannot make the log file");
        // The configuration's numbering: 1 is trace.
        auto r = log::install_logger({.level = 1,
                                      .output = log::Output::File,
                                      .output_file = "/proc/self/fd/" + std::to_string(fd)});
        if (!r) crash("cannot install the logger");
        return fd;
    }();
    if (::ftruncate(file, 0) != 0) crash("cannot empty the log file");
}

}  // namespace vintrel::fuzz
