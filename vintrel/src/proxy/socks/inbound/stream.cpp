#include "proxy/socks/inbound/stream.h"

#include "common/abort_handle.h"
#include "common/log.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>

namespace vintrel::proxy::socks::inbound {

namespace {

constexpr const char* kTarget = "vintrel::proxy::socks::inbound::stream";

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kCmdUdpAssociate = 3;

IoError unknown_version(std::uint8_t v) {
    return IoError::other(fmt::format("unknown socks version {}", v));
}

// Ends when the client sends anything or closes the control connection: the association lasts
// exactly as long as that connection.
// `entry` keeps the client's address open on the relay until this task ends.
Task<void> socks_udp_association_end(ProxyStreamPtr control, AssociationTable::Entry /*entry*/) {
    std::array<std::uint8_t, 1> byte{};
    auto r = co_await read_exact(*control, byte);
    if (!r) VLOG_DEBUG(kTarget, "udp association end: {}", r.error().message);
}

// Detached: nobody waits for an association's end.
void start_association_task(const boost::asio::any_io_executor& ex, ProxyStreamPtr control,
                            AssociationTable::Entry entry) {
    common::spawn_abortable(ex, socks_udp_association_end(std::move(control), std::move(entry)));
}

Task<Result<void>> write_reply(ProxyStream& s, const SocksAddr& bound) {
    Bytes reply{kVersion, 0x00, 0x00};
    write_socks_addr(bound, reply, SocksAddrWireForm::PortLast);
    co_return co_await write_all(s, reply);
}

}  // namespace

Task<Result<InboundTransport>> SocksInboundStreamHandler::handle(Session session,
                                                                 ProxyStreamPtr stream) const {
    return socks5_accept(std::move(session), std::move(stream), associations_);
}

Task<Result<InboundTransport>> socks5_accept(Session session, ProxyStreamPtr stream,
                                             std::shared_ptr<AssociationTable> associations) {
    ProxyStream& s = *stream;
    std::array<std::uint8_t, 255> buf{};

    if (auto r = co_await read_exact(s, ByteSpan(buf.data(), 2)); !r) co_return fail(r.error());
    if (buf[0] != kVersion) co_return fail(unknown_version(buf[0]));
    const std::size_t nmethods = buf[1];
    if (nmethods == 0) co_return fail_other("no socks5 authentication method specified");
    if (auto r = co_await read_exact(s, ByteSpan(buf.data(), nmethods)); !r)
        co_return fail(r.error());
    const bool none_offered =
        std::find(buf.begin(), buf.begin() + nmethods, kMethodNone) != buf.begin() + nmethods;
    const std::array<std::uint8_t, 2> choice{kVersion,
                                             none_offered ? kMethodNone : std::uint8_t{0xFF}};
    if (auto r = co_await write_all(s, choice); !r) co_return fail(r.error());
    if (!none_offered) co_return fail_other("unsupported socks5 authentication methods");

    if (auto r = co_await read_exact(s, ByteSpan(buf.data(), 3)); !r) co_return fail(r.error());
    if (buf[0] != kVersion) co_return fail(unknown_version(buf[0]));
    if (buf[2] != 0) co_return fail_other("non-zero socks5 reserved field");
    const std::uint8_t cmd = buf[1];
    if (cmd != kCmdConnect && cmd != kCmdUdpAssociate)
        co_return fail_other(fmt::format("unsupported socks5 cmd {}", cmd));

    auto dest = co_await read_socks_addr(s);
    if (!dest) co_return fail(dest.error());
    session.destination = std::move(*dest);

    if (cmd == kCmdConnect) {
        if (auto r = co_await write_reply(s, unspecified_socks_addr()); !r)
            co_return fail(r.error());
        co_return InboundStreamItem{std::move(stream), std::move(session)};
    }

    // Registered before the reply goes out: a client may send its first datagram the moment it
    // has read the relay address.
    // The request names the port the client will send from, or 0 when it does not know yet.
    auto entry = associations->open(session.source.ip, session.destination.port());
    if (auto r = co_await write_reply(s, SocksAddr(session.local_addr)); !r)
        co_return fail(r.error());
    start_association_task(co_await boost::asio::this_coro::executor, std::move(stream),
                           std::move(entry));
    co_return EmptyTransport{};
}

}  // namespace vintrel::proxy::socks::inbound
