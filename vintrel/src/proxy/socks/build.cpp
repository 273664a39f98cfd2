/*
 * Turns a configured inbound or outbound into a pair of handlers, one for streams and one for
 * datagrams. The inbound pair is tied together by shared state, while the outbound pair is built
 * from the same decoded server address and port.
 */
#include "proxy/socks/build.h"

#include "config/settings.h"
#include "proxy/socks/inbound/datagram.h"
#include "proxy/socks/inbound/stream.h"
#include "proxy/socks/outbound/datagram.h"
#include "proxy/socks/outbound/stream.h"

namespace vintrel::proxy::socks {

Result<InboundSides> build_inbound(const config::InternalInbound& inbound) {
    warn_if_open_to_others(inbound, "SOCKS5");
    // Both handlers must get this same table: with one each, the datagram side could not see what
    // the stream side records.
    auto associations = inbound::AssociationTable::create();
    return InboundSides{std::make_shared<inbound::SocksInboundStreamHandler>(associations),
                        std::make_shared<inbound::SocksInboundDatagramHandler>(associations)};
}

Result<OutboundSides> build_outbound(const config::InternalOutbound& outbound,
                                     const common::SharedNameResolver& dns) {
    auto s =
        config::decode_settings<config::settings::InternalSocksOutboundSettings>(outbound.settings);
    if (!s) return fail(invalid_outbound_settings(outbound.tag, s.error().message));
    const auto port = static_cast<std::uint16_t>(s->port() & 0xFFFF);
    // Only the stream handler receives the user name and password; the datagram handler takes the
    // resolver instead.
    return OutboundSides{
        std::make_unique<outbound::SocksOutboundStreamHandler>(s->address(), port, s->username(),
                                                               s->password()),
        std::make_unique<outbound::SocksOutboundDatagramHandler>(s->address(), port, dns),
        {}};
}

}  // namespace vintrel::proxy::socks
