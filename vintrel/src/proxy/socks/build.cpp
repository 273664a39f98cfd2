#include "proxy/socks/build.h"

#include "config/settings.h"
#include "proxy/socks/inbound/datagram.h"
#include "proxy/socks/inbound/stream.h"
#include "proxy/socks/outbound/datagram.h"
#include "proxy/socks/outbound/stream.h"

namespace vintrel::proxy::socks {

Result<app::InboundSides> build_inbound(const config::InternalInbound& inbound) {
    app::warn_if_open_to_others(inbound, "SOCKS5");
    auto associations = inbound::AssociationTable::create();
    return app::InboundSides{std::make_shared<inbound::SocksInboundStreamHandler>(associations),
                             std::make_shared<inbound::SocksInboundDatagramHandler>(associations)};
}

Result<app::OutboundSides> build_outbound(const config::InternalOutbound& outbound, const app::SharedDnsClient& dns) {
    auto s = config::decode_settings<config::settings::InternalSocksOutboundSettings>(outbound.settings);
    if (!s) return fail(app::invalid_outbound_settings(outbound.tag, s.error().message));
    const auto port = static_cast<std::uint16_t>(s->port() & 0xFFFF);
    return app::OutboundSides{
        std::make_unique<outbound::SocksOutboundStreamHandler>(s->address(), port, s->username(), s->password()),
        std::make_unique<outbound::SocksOutboundDatagramHandler>(s->address(), port, dns),
        {}};
}

}  // namespace vintrel::proxy::socks
