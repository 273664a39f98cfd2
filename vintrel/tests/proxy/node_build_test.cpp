/*
 * Passes encoded settings to the outbound builders and checks what they return for good,
 * malformed, unsupported and not yet complete configurations. A helper encodes a settings message
 * into an InternalOutbound, and the builder has to decode it again, so both the decoding and the
 * checks after it are exercised. Failures are expected as error values whose text names the
 * outbound's tag. The chain test depends on the other builders: their trojan and TLS sides become
 * handlers in a map, and the chain builder looks its actors up there.
 */
#include "app/outbound/manager.h"
#include "proxy/chain/build.h"
#include "proxy/tls/build.h"
#include "proxy/trojan/build.h"
#include "proxy/vmess/build.h"

#include "config/settings.h"
#include "proxy/chain/outbound.h"
#include "proxy/tls/outbound.h"

#include <gtest/gtest.h>

namespace vintrel::proxy {
namespace {

namespace settings = config::settings;

config::InternalOutbound outbound(std::string tag, std::string protocol,
                                  const google::protobuf::MessageLite& m) {
    return {std::move(tag), std::move(protocol), config::encode_settings(m)};
}

TEST(NodeOutboundBuild, TrojanSidesNameTheServerWithTheLow16BitsOfThePort) {
    settings::InternalTrojanOutboundSettings s;
    s.set_address("node.test");
    // 0x101BB is 65979, one bit above the 16-bit range. Its low 16 bits are 0x01BB, or 443, the
    // port expected from both sides below.
    s.set_port(0x1'01BB);
    s.set_password("PW");
    auto sides = trojan::build_outbound(outbound("t", "trojan", s), nullptr);
    // The text after << is evaluated only when the assertion fails, so error() is not touched on a
    // successful result.
    ASSERT_TRUE(sides) << sides.error().message;
    ASSERT_TRUE(sides->stream && sides->datagram);
    EXPECT_EQ(sides->stream->connect_address(),
              ConnectAddress::server(Network::Tcp, "node.test", 443));
    // The datagram side dials the server over TCP as well, so its network does not follow the kind
    // of traffic it carries.
    EXPECT_EQ(sides->datagram->connect_address(),
              ConnectAddress::server(Network::Tcp, "node.test", 443));

    // These bytes skip the helper and its encoder, so the failure comes from decoding. Only the
    // prefix is compared, which leaves the decoder's own wording free to change.
    auto bad = trojan::build_outbound({"t", "trojan", "\x0a\xff"}, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("invalid [t] outbound settings: "))
        << bad.error().message;
}

TEST(NodeOutboundBuild, VMessRefusesABodyCipherItCannotSpeakByName) {
    // Such an outbound would start and then reset every session, with nothing at WARN or ERROR.
    settings::InternalVMessOutboundSettings s;
    s.set_address("127.0.0.1");
    s.set_port(10086);
    s.set_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
    // The match is exact: upper case is refused, and an empty name is an error, not a request for
    // a default. For the empty name the expected message simply ends after the colon and space.
    for (const char* method : {"none", "aes-256-gcm", "AES-128-GCM", ""}) {
        s.set_security(method);
        auto bad = vmess::build_outbound(outbound("V", "vmess", s), nullptr);
        ASSERT_FALSE(bad) << method;
        EXPECT_EQ(bad.error().message,
                  std::string("invalid [V] outbound settings: unsupported cipher: ") + method);
    }
    // The address, port and uuid are the same as in the refused cases, so the cipher name alone
    // decides the outcome. Both spellings of the chacha20 cipher are accepted.
    for (const char* method : {"aes-128-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305"}) {
        s.set_security(method);
        auto ok = vmess::build_outbound(outbound("V", "vmess", s), nullptr);
        EXPECT_TRUE(ok) << method << ": " << ok.error().message;
    }
}

TEST(NodeOutboundBuild, TlsFailsOnAMissingCertificateFileAndBuildsAStreamSideOnly) {
    settings::InternalTlsOutboundSettings s;
    s.set_server_name("node.test");
    auto ok = tls::build_outbound(outbound("tls", "tls", s), nullptr);
    ASSERT_TRUE(ok) << ok.error().message;
    // TLS has no datagram side, and callers have to expect a null pointer there.
    EXPECT_TRUE(ok->stream && !ok->datagram);
    EXPECT_EQ(dynamic_cast<tls::TlsOutboundStreamHandler*>(ok->stream.get())->server_name(),
              "node.test");

    s.set_certificate("/nonexistent/vintrel/ca.pem");
    // The server name is still set from the first build. Setting insecure does not excuse an
    // unreadable certificate file: the build has to fail all the same.
    s.set_insecure(true);
    auto missing = tls::build_outbound(outbound("tls", "tls", s), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("invalid [tls] outbound settings: "))
        << missing.error().message;
}

TEST(NodeOutboundBuild, ChainWaitsForItsActorsThenKeepsTheirOrder) {
    settings::InternalChainOutboundSettings s;
    s.add_actors("a_tls");
    s.add_actors("a_trojan");
    const auto ob = outbound("Proxy", "chain", s);
    app::OutboundHandlerMap built;
    auto not_yet = chain::build_outbound(ob, nullptr, built);
    // Two levels of result are at work: the outer one says that nothing went wrong, the inner one
    // is empty because the actors are not in the map yet. A caller can therefore try again later
    // instead of reporting an error.
    ASSERT_TRUE(not_yet);
    EXPECT_FALSE(not_yet->has_value());

    settings::InternalTrojanOutboundSettings t;
    t.set_address("node.test");
    t.set_port(443);
    auto sides = trojan::build_outbound(outbound("a_trojan", "trojan", t), nullptr);
    ASSERT_TRUE(sides);
    settings::InternalTlsOutboundSettings l;
    auto layer = tls::build_outbound(outbound("a_tls", "tls", l), nullptr);
    ASSERT_TRUE(layer);
    // The null datagram argument mirrors what the TLS builder gives. The chain below must still
    // offer a datagram side with this actor in it.
    built.emplace("a_tls", std::make_shared<OutboundHandler>("a_tls", LogColor{},
                                                             std::move(layer->stream), nullptr));
    built.emplace("a_trojan", std::make_shared<OutboundHandler>("a_trojan", LogColor{},
                                                                std::move(sides->stream),
                                                                std::move(sides->datagram)));
    auto done = chain::build_outbound(ob, nullptr, built);
    ASSERT_TRUE(done && done->has_value());
    // The tags must come back in the order of add_actors, since that order decides how the layers
    // are stacked.
    EXPECT_EQ((*done)->actor_tags, (std::vector<std::string>{"a_tls", "a_trojan"}));
    // The trojan actor names the server: that is what the chain dials.
    EXPECT_EQ((*done)->sides.stream->connect_address(),
              ConnectAddress::server(Network::Tcp, "node.test", 443));
    EXPECT_EQ((*done)->sides.datagram->connect_address(),
              ConnectAddress::server(Network::Tcp, "node.test", 443));
}

}  // namespace
}  // namespace vintrel::proxy
