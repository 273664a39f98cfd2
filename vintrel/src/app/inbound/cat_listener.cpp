/*
 * Feeds standard input to one fixed target, either as a single stream or as a series of datagrams,
 * and writes datagram replies to an output descriptor. start_cat_listener checks the settings
 * first and returns a runner only when they are usable; the runner then hands a stream to the
 * dispatcher or a datagram pair to the UDP receive loop. StdioDescriptor does the input and output
 * on a duplicate of the given descriptor. It keeps any error from opening and returns it from each
 * later read or write, so its users need no separate check after construction.
 */
#include "app/inbound/cat_listener.h"

#include "app/dispatcher.h"
#include "app/inbound/udp_inbound.h"
#include "common/log.h"
#include "config/settings.h"
#include "option/option.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vintrel::app {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vintrel::app::inbound::cat_listener";

// Takes its arguments by value: they live in the coroutine frame, so the runner does not depend on
// the listener it was made from.
Runner run_cat_listener(SocksAddr target, Network network, std::shared_ptr<Dispatcher> dispatcher,
                        std::shared_ptr<NatManager> nat_manager, std::string tag) {
    Session session = new_default_session();
    session.network = network;
    // Copied, not moved, because the UDP branch needs the target again for its datagram object.
    session.destination = target;
    auto ex = co_await asio::this_coro::executor;
    if (network == Network::Tcp) {
        // Dispatched with the session's empty inbound tag, as the listener built it.
        co_await dispatcher->dispatch_stream(std::move(session), std::make_unique<StdioStream>(ex));
    } else {
        co_await udp_receive_loop(std::move(session), std::move(tag),
                                  std::make_unique<StdioDatagram>(ex, target),
                                  std::move(nat_manager), kTarget);
    }
    VLOG_INFO(kTarget, "cat done");
}

}  // namespace

namespace {

struct CatTarget {
    SocketAddr address;
    Network network;
};

// Checks the settings in order and reports the first problem: decoding, address, network, then the
// buffer size for UDP.
Result<CatTarget> cat_target(const config::InternalInbound& inbound) {
    auto settings =
        config::decode_settings<config::settings::InternalCatInboundSettings>(inbound.settings);
    if (!settings) return fail(std::move(settings.error()));
    auto target = SocketAddr::parse(fmt::format("{}:{}", settings->address(), settings->port()));
    if (!target) return fail(ErrorKind::InvalidInput, "invalid socket address syntax");
    std::string network = settings->network();
    // Makes "TCP" and "tcp" equal, while the error below still shows the user's spelling. The
    // parameter is an unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(network.begin(), network.end(), network.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Network kind;
    if (network == "tcp") {
        kind = Network::Tcp;
    } else if (network == "udp") {
        kind = Network::Udp;
    } else {
        return fail_other("unknown network " + settings->network());
    }
    // Every read of a zero-sized buffer would be an empty datagram, and the end of input could
    // never be seen.
    if (kind == Network::Udp && option::datagram_buffer_size() == 0)
        return fail(ErrorKind::InvalidInput,
                    "DATAGRAM_BUFFER_SIZE must be at least 1 for a udp cat inbound");
    return CatTarget{*target, kind};
}

}  // namespace

Result<Runner> start_cat_listener(const CatInboundListener& listener) {
    auto target = cat_target(listener.inbound);
    if (!target) {
        // The engine starts without this inbound; the user must learn why standard input is not read.
        VLOG_WARN(kTarget, "cat inbound [{}] not started: {}", listener.inbound.tag,
                  target.error().message);
        return fail(std::move(target.error()));
    }
    VLOG_INFO(kTarget, "reading stdin to target {}:{}", network_name(target->network),
              target->address.to_string());
    return run_cat_listener(SocksAddr(target->address), target->network, listener.dispatcher,
                            listener.nat_manager, listener.inbound.tag);
}

// Works on a duplicate, so closing descriptor_ leaves the caller's fd open. The constructor
// reports no failure itself; it records one in open_error_.
StdioDescriptor::StdioDescriptor(const asio::any_io_executor& executor, int fd)
    : descriptor_(executor) {
    // Must be read before non-blocking mode is set, or the destructor would restore the wrong
    // flags. A failed call gives -1, and the destructor then leaves the flags alone.
    saved_flags_ = ::fcntl(fd, F_GETFL);
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        open_error_ = IoError::from_errno(errno);
        return;
    }
    boost::system::error_code ec;
    descriptor_.assign(dup, ec);
    // A failed assign does not take ownership, so the duplicate has to be closed by hand here.
    if (ec) {
        ::close(dup);
        open_error_ = IoError::from_code(ec);
        return;
    }
    // The runtime would make it non-blocking at the first wait anyway; the non-waiting forms need
    // it from the start, or a read of an empty pipe would block the thread.
    descriptor_.non_blocking(true, ec);
    // The descriptor stays open in this case, so the destructor still restores the flags and
    // closes it.
    if (ec) open_error_ = IoError::from_code(ec);
}

// Closed already when duplicating or assigning failed, so there is nothing to undo. Otherwise the
// flags are restored before the close, while the handle is still valid.
StdioDescriptor::~StdioDescriptor() {
    if (!descriptor_.is_open()) return;
    // The duplicate shares the original's file status flags; the runtime made them non-blocking.
    if (saved_flags_ >= 0) ::fcntl(descriptor_.native_handle(), F_SETFL, saved_flags_);
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

// End of input is a successful read of 0 bytes, not an error. An empty buffer gives 0 as well, so
// a caller that looks for the end must pass room for at least one byte.
Task<Result<std::size_t>> StdioDescriptor::read_some(ByteSpan buf) {
    if (open_error_) co_return fail(*open_error_);
    auto [ec, n] = co_await descriptor_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

Task<Result<std::size_t>> StdioDescriptor::write_some(ConstByteSpan buf) {
    if (open_error_) co_return fail(*open_error_);
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await descriptor_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

namespace {

// Would wait: the descriptor has nothing for now, or a signal came first (the awaited form then
// tries again).
bool would_wait(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}

}  // namespace

// Has three outcomes: nullopt when a read would have to wait, a count when bytes came or the input
// ended (0), and a failure otherwise. On nullopt the caller can await read_some instead.
std::optional<Result<std::size_t>> StdioDescriptor::try_read_some(ByteSpan buf) {
    if (open_error_) return Result<std::size_t>(fail(*open_error_));
    boost::system::error_code ec;
    const std::size_t n = descriptor_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::eof) return Result<std::size_t>(std::size_t{0});
    if (would_wait(ec)) return std::nullopt;
    if (ec) return Result<std::size_t>(fail(IoError::from_code(ec)));
    return Result<std::size_t>(n);
}

// May write only part of the buffer, so the caller must go on from the returned count. Here
// nullopt means that nothing was written, and the same bytes can be offered again.
std::optional<Result<std::size_t>> StdioDescriptor::try_write_some(ConstByteSpan buf) {
    if (open_error_) return Result<std::size_t>(fail(*open_error_));
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    boost::system::error_code ec;
    const std::size_t n = descriptor_.write_some(asio::buffer(buf.data(), buf.size()), ec);
    if (would_wait(ec)) return std::nullopt;
    if (ec) return Result<std::size_t>(fail(IoError::from_code(ec)));
    return Result<std::size_t>(n);
}

// Repeats until nothing is left: of 10 bytes, a first write of 6 leaves 4 for the next. On
// failure, earlier parts may already be written, and the error does not say how many.
Task<Result<void>> StdioDescriptor::write_all(ConstByteSpan buf) {
    while (!buf.empty()) {
        auto n = co_await write_some(buf);
        if (!n) co_return fail(std::move(n.error()));
        // A write of 0 with bytes still left would make the loop run forever without progress, so
        // it becomes an error.
        if (*n == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
        buf = buf.subspan(*n);
    }
    co_return Result<void>{};
}

std::pair<proxy::InboundDatagramRecvHalfPtr, proxy::InboundDatagramSendHalfPtr>
StdioDatagram::split() {
    // Moves target_ into the receiving half, so the object is to be split once only.
    return {std::make_unique<StdioDatagramRecvHalf>(executor_, in_fd_, std::move(target_)),
            std::make_unique<StdioDatagramSendHalf>(executor_, out_fd_)};
}

Task<std::expected<proxy::InboundDatagramPacket, proxy::DatagramRecvError>>
StdioDatagramRecvHalf::recv_from(ByteSpan buf) {
    using Kind = proxy::DatagramRecvError::Kind;
    // One read makes one packet, whatever lines the input has: 3000 bytes waiting with a 2000-byte
    // buffer can become packets of 2000 and 1000.
    auto n = co_await in_.read_some(buf);
    if (!n) co_return std::unexpected(proxy::DatagramRecvError{Kind::Fatal, std::move(n.error())});
    // Without this the loop would send a stream of empty datagrams once the input has ended.
    if (*n == 0)
        co_return std::unexpected(proxy::DatagramRecvError{
            Kind::Fatal, IoError::unexpected_eof("end of standard input")});
    // Standard input has no sender, so each packet carries the same default source address, and
    // the configured target as its destination.
    co_return proxy::InboundDatagramPacket{*n, proxy::DatagramSource{SocketAddr{}, std::nullopt},
                                           target_};
}

// Both addresses are ignored: replies are written one after another, with nothing to mark where
// one ends. Success means that the whole datagram was written, hence the full size as the result.
Task<Result<std::size_t>> StdioDatagramSendHalf::send_to(ConstByteSpan buf, const SocksAddr&,
                                                         const SocketAddr&) {
    if (auto r = co_await out_.write_all(buf); !r) co_return fail(std::move(r.error()));
    co_return buf.size();
}

}  // namespace vintrel::app
