/*
 * Turns a session into an encrypted connection to the server. new_shadowsocks_outbound decodes and
 * checks the prefix once; the handler keeps it with the derived key, and each handle wraps its
 * transport in a stream that puts the prefix at the front of the salt. The first write then
 * carries the destination and whatever the client sent within the short wait, and the caller gets
 * the stream ready for relaying.
 */
#include "proxy/shadowsocks/outbound.h"

#include "common/relay.h"
#include "common/utf8.h"

namespace vintrel::proxy::shadowsocks {

namespace {

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Bytes percent_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        // i + 2 must still be an index: "%41" at the end of the text (size 3, i 0) becomes 0x41,
        // while "%4" is too short and is copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(static_cast<std::uint8_t>(text[i + 1]));
            const int lo = hex_value(static_cast<std::uint8_t>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

ShadowsocksOutboundStreamHandler::ShadowsocksOutboundStreamHandler(std::string address,
                                                                   std::uint16_t port,
                                                                   std::string_view method,
                                                                   std::string_view password,
                                                                   Bytes prefix)
    : address_(std::move(address)),
      port_(port),
      key_(ShadowsocksKey::create(method, password)),
      prefix_(std::move(prefix)) {}

Result<std::unique_ptr<ShadowsocksOutboundStreamHandler>> new_shadowsocks_outbound(
    std::string address, std::uint16_t port, std::string_view method, std::string_view password,
    const std::optional<std::string>& prefix) {
    Bytes decoded;
    if (prefix) {
        decoded = percent_decode(*prefix);
        if (auto bad = common::utf8_validate(decoded)) return fail_other(bad->describe());
        // An unknown method is no error here: the handler is still built, and each handle answers
        // with the key's error.
        if (auto alg = common::lookup_aead_algorithm(method)) {
            if (auto c = check_salt_prefix(decoded.size(), common::crypto::aead_key_len(*alg));
                !c) {
                return fail(std::move(c.error()));
            }
        }
    }
    return std::make_unique<ShadowsocksOutboundStreamHandler>(std::move(address), port, method,
                                                              password, std::move(decoded));
}

Task<Result<ProxyStreamPtr>> ShadowsocksOutboundStreamHandler::handle(
    const Session& session, ProxyStream* inbound, ProxyStreamPtr transport) const {
    if (!transport) co_return fail_other("invalid input");
    if (!key_) co_return fail(key_.error());
    // The constructor takes any prefix, so its length is checked again before the stream copies it
    // into a salt of key_len bytes.
    if (auto c = check_salt_prefix(prefix_.size(), key_->key_len()); !c)
        co_return fail(std::move(c.error()));
    auto stream = std::make_unique<ShadowsocksStream>(std::move(transport), *key_, prefix_,
                                                      /*half_close=*/false);

    Bytes head;
    write_socks_addr(session.destination, head, SocksAddrWireForm::PortLast);
    if (inbound) {
        const std::size_t base = head.size();
        // The read lands right behind the address and is then cut to what came: a 7-byte IPv4
        // address grows head to 2055, and 100 client bytes leave 107. Nothing in time counts as 0,
        // and the address goes out alone.
        head.resize(base + SHADOWSOCKS_INITIAL_PAYLOAD_MAX);
        auto n = co_await common::read_within(*inbound, ByteSpan(head).subspan(base),
                                              SHADOWSOCKS_INITIAL_PAYLOAD_WAIT);
        if (!n) co_return fail(std::move(n.error()));
        head.resize(base + n->value_or(0));
    }
    // Salt, address and first bytes leave in one buffer: the head is below the chunk limit.
    if (auto w = co_await write_all(*stream, head); !w) co_return fail(std::move(w.error()));
    co_return std::move(stream);
}

}  // namespace vintrel::proxy::shadowsocks
