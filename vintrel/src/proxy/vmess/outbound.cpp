/*
 * Opens a VMess connection over a transport that is already established and adapts it to the
 * stream and datagram interfaces. Both handlers go through vmess_connect, which does its checks
 * and key set-up before the header is written, then returns the chunk stream without waiting for a
 * reply; the response header is dealt with by the first reads. The stream handler returns that
 * stream directly, while the datagram handler wraps it in an object that splits into two halves
 * sharing it.
 */
#include "proxy/vmess/outbound.h"

#include "common/log.h"

namespace vintrel::proxy::vmess {

namespace {

constexpr const char* kDatagramTarget = "vintrel::proxy::vmess::outbound::datagram";

// The halves share the stream: the receive half only reads it and the send half only writes it,
// and the chunk stream's two directions share no field.
using SharedStream = std::shared_ptr<VMessStream>;

class VMessDatagramRecvHalf final : public OutboundDatagramRecvHalf {
public:
    VMessDatagramRecvHalf(SharedStream stream, SocksAddr destination)
        : stream_(std::move(stream)), destination_(std::move(destination)) {}

    // A chunk carries no sender address, so the connection's destination is reported as the
    // source. With a non-empty buffer, a length of zero means the server's end chunk.
    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        auto n = co_await stream_->read_datagram(buf);
        if (!n) co_return fail(std::move(n.error()));
        VLOG_TRACE(kDatagramTarget, "vmess outbound received UDP {} bytes", *n);
        co_return std::pair<std::size_t, SocksAddr>{*n, destination_};
    }

private:
    SharedStream stream_;
    SocksAddr destination_;
};

class VMessDatagramSendHalf final : public OutboundDatagramSendHalf {
public:
    VMessDatagramSendHalf(SharedStream stream, SocksAddr destination)
        : stream_(std::move(stream)), destination_(std::move(destination)) {}

    // The server sends every datagram of the connection to the header's destination: a datagram
    // for another one needs a connection of its own (the NAT manager opens it).
    std::optional<SocksAddr> fixed_destination() const override { return destination_; }

    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr&) override {
        // A chunk without payload marks the end of the stream in this format, so an empty datagram
        // is reported as sent without writing anything.
        if (buf.empty()) co_return std::size_t{0};
        // write takes at most one chunk's worth and would send only the front of a larger buffer,
        // so the size is checked before a byte goes out.
        if (buf.size() > VMESS_MAX_DATAGRAM)
            co_return fail(ErrorKind::InvalidInput, "datagram larger than one chunk");
        // Below the limit one write is one whole chunk.
        auto w = co_await stream_->write(buf);
        if (!w) co_return fail(std::move(w.error()));
        if (*w != buf.size())
            co_return fail(ErrorKind::WriteZero, "failed to write whole datagram");
        // A datagram must not wait in a buffering layer below for the next one.
        if (auto f = co_await stream_->flush(); !f) co_return fail(std::move(f.error()));
        VLOG_TRACE(kDatagramTarget, "vmess outbound sent UDP {} bytes", buf.size());
        co_return buf.size();
    }

    // The stream flushes what it still holds before it shuts down the transport. The receive half
    // keeps its own reference, so the stream object outlives this half if need be.
    Task<Result<void>> close() override { co_return co_await stream_->shutdown(); }

private:
    SharedStream stream_;
    SocksAddr destination_;
};

class VMessOutboundDatagram final : public OutboundDatagram {
public:
    VMessOutboundDatagram(std::unique_ptr<VMessStream> stream, SocksAddr destination)
        : stream_(std::move(stream)), destination_(std::move(destination)) {}

    // Meant to be called once: the destination is moved out. Braced initialisers are evaluated
    // left to right, so the receive half has its copy before the send half takes the original.
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override {
        return {std::make_unique<VMessDatagramRecvHalf>(stream_, destination_),
                std::make_unique<VMessDatagramSendHalf>(stream_, std::move(destination_))};
    }

private:
    SharedStream stream_;
    SocksAddr destination_;
};

}  // namespace

// `server`, `destination` and `entropy` are references held by a coroutine, so the caller must
// keep them alive until the task finishes.
Task<Result<std::unique_ptr<VMessStream>>> vmess_connect(const VMessServer& server,
                                                         const SocksAddr& destination,
                                                         std::uint8_t command,
                                                         std::optional<OutboundTransport> transport,
                                                         const VMessEntropy& entropy) {
    auto uuid = parse_uuid(server.uuid);
    if (!uuid) co_return fail_other("parse uuid failed: " + uuid.error().message);
    VMessRequestHeader header;
    header.address = destination;
    header.uuid = *uuid;
    header.command = command;
    // The stream's padding flag must agree with the option byte sent to the server. The two
    // options differ in bit 0x08, and a padded stream draws one more mask per chunk from the
    // length generator, so a disagreement would garble the chunk lengths from the first one on.
    const bool padded = command != kVMessCommandUdp;
    if (!padded) header.option = kVMessDatagramOption;
    auto security = vmess_security_code(server.security);
    if (!security) co_return fail(std::move(security.error()));
    header.security = *security;

    auto keys = new_vmess_session_keys(entropy);
    if (!keys) co_return fail_other("encode request header failed: " + keys.error().message);
    Bytes head;
    if (auto e = encode_vmess_request_header(header, head, *keys, entropy); !e)
        co_return fail_other("encode request header failed: " + e.error().message);

    // Writing uses the request pair and reading the response pair. Both ciphers are built before
    // the header is sent, so a failure here leaves the transport untouched.
    auto encryptor =
        vmess_cipher_by_name(server.security, keys->request_body_key, keys->request_body_iv);
    if (!encryptor) co_return fail_other("new encryptor failed: " + encryptor.error().message);
    auto decryptor =
        vmess_cipher_by_name(server.security, keys->response_body_key, keys->response_body_iv);
    if (!decryptor) co_return fail_other("new decryptor failed: " + decryptor.error().message);

    // The order of the tests matters: the optional is read only once known to be set, and std::get
    // would throw on another alternative. The last test catches a null stream.
    if (!transport || !std::holds_alternative<ProxyStreamPtr>(*transport) ||
        !std::get<ProxyStreamPtr>(*transport)) {
        co_return fail_other("invalid input");
    }
    ProxyStreamPtr inner = std::move(std::get<ProxyStreamPtr>(*transport));
    // The whole header must be out before the stream exists, since its chunks follow directly. If
    // the write fails, `inner` is destroyed on return, as this function owns it by now.
    if (auto w = co_await write_all(*inner, head); !w) co_return fail(std::move(w.error()));
    // Each direction's length masks are seeded with that direction's IV, matching the cipher
    // beside it.
    co_return std::make_unique<VMessStream>(std::move(inner), std::move(*encryptor),
                                            std::move(*decryptor),
                                            ShakeSizeParser(keys->request_body_iv),
                                            ShakeSizeParser(keys->response_body_iv), *keys, padded);
}

Task<Result<ProxyStreamPtr>> VMessOutboundStreamHandler::handle(const Session& session,
                                                                ProxyStream*,
                                                                ProxyStreamPtr transport) const {
    // A null transport becomes an empty optional, which vmess_connect answers with "invalid
    // input".
    std::optional<OutboundTransport> t;
    if (transport) t.emplace(std::move(transport));
    auto s = co_await vmess_connect(server_, session.destination, kVMessCommandTcp, std::move(t),
                                    entropy_);
    if (!s) co_return fail(std::move(s.error()));
    co_return ProxyStreamPtr(std::move(*s));
}

Task<Result<OutboundDatagramPtr>> VMessOutboundDatagramHandler::handle(
    const Session& session, std::optional<OutboundTransport> transport) const {
    auto s = co_await vmess_connect(server_, session.destination, kVMessCommandUdp,
                                    std::move(transport), entropy_);
    if (!s) co_return fail(std::move(s.error()));
    // The destination is read from `session` again after the wait, so the session must outlive the
    // whole task.
    co_return std::make_unique<VMessOutboundDatagram>(std::move(*s), session.destination);
}

}  // namespace vintrel::proxy::vmess
