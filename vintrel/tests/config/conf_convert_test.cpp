/*
 * Feeds short configuration texts through load_conf and checks the internal configuration that
 * comes out. A proxy that needs several layers becomes a chain outbound under its own name,
 * followed by its layers as separate outbounds tagged like N_tls_xxx. The cases therefore compare
 * the whole list of tag:protocol pairs first, in order, then the actors a chain or multiplexer
 * names, and then decode single layers by tag. Rules, log, DNS and inbounds are compared as plain
 * values. Each case loads its own text, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include "config/conf/convert.h"
#include "config/text.h"
#include "config_test_util.h"
#include "option/option.h"

namespace vintrel::config::conf {
namespace {

using namespace vintrel::config::testing;
using settings::InternalAMuxOutboundSettings;
using settings::InternalChainOutboundSettings;
using settings::InternalFailOverOutboundSettings;
using settings::InternalObfsOutboundSettings;
using settings::InternalQuicOutboundSettings;
using settings::InternalShadowsocksOutboundSettings;
using settings::InternalStaticOutboundSettings;
using settings::InternalTlsOutboundSettings;
using settings::InternalTrojanOutboundSettings;
using settings::InternalTryAllOutboundSettings;
using settings::InternalVMessOutboundSettings;
using settings::InternalWebSocketOutboundSettings;

// Decodes the outbound's settings as chain settings without looking at its protocol, so callers
// pass only tags of chain outbounds. The actors of a multiplexer have to be read through its own
// settings type.
Tags actors_of(const InternalConfig& c, std::string_view tag) {
    return list(settings_of<InternalChainOutboundSettings>(c, tag).actors());
}

TEST(ConfConvert, TrojanWithWebSocket) {
    const auto c = load_conf(
        "[Proxy]\nN = trojan, h, 443, ws=true, ws-host=cdn.test, ws-path=/x, sni=s, password=pw\n");
    // The line never says tls=true, yet a tls layer appears: trojan brings it along. The chain
    // comes first and its layers follow in the order in which it names them.
    EXPECT_EQ(tags_of(c), (Tags{"N:chain", "N_tls_xxx:tls", "N_ws_xxx:ws", "N_trojan_xxx:trojan"}));
    EXPECT_EQ(actors_of(c, "N"), (Tags{"N_tls_xxx", "N_ws_xxx", "N_trojan_xxx"}));
    const auto ws = settings_of<InternalWebSocketOutboundSettings>(c, "N_ws_xxx");
    EXPECT_EQ(ws.path(), "/x");
    // Asserted before the lookup by key below, which needs the entry to exist. The count of one
    // also shows that sni adds no header.
    ASSERT_EQ(ws.headers().size(), 1u);
    EXPECT_EQ(ws.headers().at("Host"), "cdn.test");
    const auto tr = settings_of<InternalTrojanOutboundSettings>(c, "N_trojan_xxx");
    // With no multiplexer in front, the protocol layer at the end of the chain holds the server's
    // address and port.
    EXPECT_EQ(tr.address(), "h");
    EXPECT_EQ(tr.port(), 443u);
    EXPECT_EQ(tr.password(), "pw");

    // Without ws-path and ws-host: path "/" and no headers.
    const auto d = load_conf("[Proxy]\nN = trojan, h, 443, ws=true\n");
    const auto dws = settings_of<InternalWebSocketOutboundSettings>(d, "N_ws_xxx");
    EXPECT_EQ(dws.path(), "/");
    EXPECT_TRUE(dws.headers().empty());
}

TEST(ConfConvert, TrojanWithAmux) {
    const auto c = load_conf("[Proxy]\nN = trojan, h, 443, amux=true, password=pw\n");
    // All four outbounds stand side by side in the list, but the chain names only amux and trojan.
    // The tls layer is reached through the multiplexer's own actors, so naming it in the chain as
    // well would apply it twice.
    EXPECT_EQ(tags_of(c),
              (Tags{"N:chain", "N_amux_xxx:amux", "N_tls_xxx:tls", "N_trojan_xxx:trojan"}));
    EXPECT_EQ(actors_of(c, "N"), (Tags{"N_amux_xxx", "N_trojan_xxx"}));
    const auto amux = settings_of<InternalAMuxOutboundSettings>(c, "N_amux_xxx");
    EXPECT_EQ(amux.address(), "h");
    EXPECT_EQ(amux.port(), 443u);
    EXPECT_EQ(list(amux.actors()), (Tags{"N_tls_xxx"}));
    // The line sets no limits, so these are the defaults of the conversion: 8 and 2, with 0 for
    // the other two.
    EXPECT_EQ(amux.max_accepts(), 8u);
    EXPECT_EQ(amux.concurrency(), 2u);
    EXPECT_EQ(amux.max_recv_bytes(), 0u);
    EXPECT_EQ(amux.max_lifetime(), 0u);
    // The multiplexer carries the protocol layer: it dials nothing itself.
    const auto tr = settings_of<InternalTrojanOutboundSettings>(c, "N_trojan_xxx");
    EXPECT_EQ(tr.address(), "");
    EXPECT_EQ(tr.port(), 0u);
    EXPECT_EQ(tr.password(), "pw");

    const auto t = load_conf(
        "[Proxy]\nN = trojan, h, 443, amux=true, ws=true, amux-max=abc, amux-con=-1, "
        "amux-max-recv=100, "
        "amux-max-lifetime=18446744073709551615\n");
    // Adding ws=true puts the ws layer under the multiplexer too, after tls. The chain itself
    // still has no need to name either of them.
    EXPECT_EQ(tags_of(t), (Tags{"N:chain", "N_amux_xxx:amux", "N_tls_xxx:tls", "N_ws_xxx:ws",
                                "N_trojan_xxx:trojan"}));
    const auto ta = settings_of<InternalAMuxOutboundSettings>(t, "N_amux_xxx");
    EXPECT_EQ(list(ta.actors()), (Tags{"N_tls_xxx", "N_ws_xxx"}));
    EXPECT_EQ(ta.max_accepts(), 0u);  // not a number: unset, not the default
    // amux-con=-1 is kept as a signed number by the parser and wraps when stored in 32 unsigned
    // bits: 2^32 - 1 = 4294967295.
    EXPECT_EQ(ta.concurrency(), 4294967295u);
    EXPECT_EQ(ta.max_recv_bytes(), 100u);
    // The largest unsigned 64-bit value has to come through unchanged. Reading it as a signed
    // number would fail, since that range ends at 9223372036854775807.
    EXPECT_EQ(ta.max_lifetime(), 18446744073709551615u);
}

TEST(ConfConvert, TrojanWithQuic) {
    const auto c = load_conf("[Proxy]\nN = trojan, h, 443, quic=true, sni=s, tls=true\n");
    // tls=true adds no tls layer here: the quic layer takes its place and carries the server name
    // and ALPN itself.
    EXPECT_EQ(tags_of(c), (Tags{"N:chain", "N_quic_xxx:quic", "N_trojan_xxx:trojan"}));
    EXPECT_EQ(actors_of(c, "N"), (Tags{"N_quic_xxx", "N_trojan_xxx"}));
    const auto q = settings_of<InternalQuicOutboundSettings>(c, "N_quic_xxx");
    EXPECT_EQ(q.address(), "h");
    EXPECT_EQ(q.port(), 443u);
    EXPECT_EQ(q.server_name(), "s");
    EXPECT_EQ(list(q.alpn()), (Tags{"http/1.1"}));
    // Unlike under amux, the trojan layer keeps the port, so both the quic and the trojan settings
    // hold 443.
    EXPECT_EQ(settings_of<InternalTrojanOutboundSettings>(c, "N_trojan_xxx").port(), 443u);
}

// Every tag a layer names must exist, or the outbound manager cannot build that layer.
TEST(ConfConvert, LayersNameOnlyLayersThatExist) {
    // Mixes of transport options, some of them competing, such as quic with ws or amux with quic.
    // What matters is not which layer is chosen but that the names and the outbounds agree.
    const char* lines[] = {
        "N = vmess, h, 443, amux=true",
        "N = vmess, h, 443, amux=true, ws=true",
        "N = trojan, h, 443, amux=true, quic=true",
        "N = vmess, h, 443, amux=true, quic=true, ws=true",
        "N = trojan, h, 443, quic=true, ws=true",
        "N = vmess, h, 443, tls=true, ws=true, amux=true",
    };
    for (const char* line : lines) {
        // Adds the configuration line to a failure message, as the loop would otherwise not tell
        // which one failed.
        SCOPED_TRACE(line);
        const auto c = load_conf(std::string("[Proxy]\n") + line);
        std::set<std::string> tags;
        // All tags are gathered before any name is checked, because a chain stands ahead of the
        // layers it names and a single pass would not have seen them yet.
        for (const auto& o : c.outbounds) tags.insert(o.tag);
        for (const auto& o : c.outbounds) {
            // Stays empty for protocols other than chain and amux, so the inner loop has nothing
            // to check for plain layers.
            Tags named;
            if (o.protocol == "chain") named = actors_of(c, o.tag);
            if (o.protocol == "amux")
                named = list(settings_of<InternalAMuxOutboundSettings>(c, o.tag).actors());
            for (const auto& a : named)
                EXPECT_TRUE(tags.contains(a)) << o.tag << " names missing " << a;
        }
    }
    // vmess does not bring tls along as trojan does. Without tls=true the multiplexer is left with
    // ws as its only actor.
    const auto v = load_conf("[Proxy]\nN = vmess, h, 443, amux=true, ws=true\n");
    EXPECT_EQ(tags_of(v), (Tags{"N:chain", "N_amux_xxx:amux", "N_ws_xxx:ws", "N_vmess_xxx:vmess"}));
    EXPECT_EQ(list(settings_of<InternalAMuxOutboundSettings>(v, "N_amux_xxx").actors()),
              (Tags{"N_ws_xxx"}));
}

TEST(ConfConvert, VMessWithAndWithoutTls) {
    const auto plain = load_conf("[Proxy]\nN = vmess, h, 443, username=id-1\n");
    // A single layer needs no chain: the vmess outbound takes the proxy's name itself, with no
    // suffix. Groups and rules can use the tag N in both forms.
    EXPECT_EQ(tags_of(plain), (Tags{"N:vmess"}));
    const auto vm = settings_of<InternalVMessOutboundSettings>(plain, "N");
    EXPECT_EQ(vm.address(), "h");
    EXPECT_EQ(vm.port(), 443u);
    EXPECT_EQ(vm.uuid(), "id-1");
    // The cipher used when the line has no encrypt-method. The second half of the case shows a
    // given method replacing it.
    EXPECT_EQ(vm.security(), "chacha20-ietf-poly1305");

    const auto tls = load_conf(
        "[Proxy]\nN = vmess, h, 443, tls=true, sni=s, encrypt-method=aes-128-gcm, "
        "tls-insecure=true\n");
    EXPECT_EQ(tags_of(tls), (Tags{"N:chain", "N_tls_xxx:tls", "N_vmess_xxx:vmess"}));
    EXPECT_EQ(actors_of(tls, "N"), (Tags{"N_tls_xxx", "N_vmess_xxx"}));
    const auto t = settings_of<InternalTlsOutboundSettings>(tls, "N_tls_xxx");
    EXPECT_EQ(t.server_name(), "s");
    EXPECT_TRUE(t.insecure());
    // No ALPN is offered by a plain tls layer, in contrast to quic, which gets http/1.1 without
    // being asked.
    EXPECT_EQ(t.alpn_size(), 0);
    EXPECT_EQ(settings_of<InternalVMessOutboundSettings>(tls, "N_vmess_xxx").security(),
              "aes-128-gcm");

    // Multiplexed vmess leaves its limits at 0 (they act for trojan only).
    const auto am = load_conf("[Proxy]\nN = vmess, h, 443, tls=true, amux=true, amux-max-recv=5\n");
    EXPECT_EQ(settings_of<InternalAMuxOutboundSettings>(am, "N_amux_xxx").max_recv_bytes(), 0u);
}

TEST(ConfConvert, CertificatePaths) {
    const auto c = load_conf(
        "[Proxy]\nA = trojan, h, 443, tls-cert=/etc/ca.pem\nB = trojan, h, 443, tls-cert=ca.pem\n");
    // An absolute path is passed on as written, while the relative one below is joined to the
    // asset directory. The expected value there is built with the same helper, so the case does
    // not depend on where that directory is.
    EXPECT_EQ(settings_of<InternalTlsOutboundSettings>(c, "A_tls_xxx").certificate(),
              "/etc/ca.pem");
    EXPECT_EQ(settings_of<InternalTlsOutboundSettings>(c, "B_tls_xxx").certificate(),
              join_asset_path(option::asset_location(), "ca.pem"));
}

TEST(ConfConvert, ShadowsocksAndOtherProtocols) {
    const auto c = load_conf(
        "[Proxy]\n"
        "S = ss, h, 8388, password=p, obfs=http, obfs-host=o.test\n"
        "T = shadowsocks, h, 8388, prefix=\n"  // empty value: not a parameter
        "U = shadowsocks, h, 8388, prefix=ab\n"
        "H = http, h, 80\n"
        "K = socks, h, 1080, username=u\n"
        "R = redirect, h, 53\n"
        "X = reject\n");
    // H is missing because the conversion has no http outbound, although the parser keeps the
    // line. The short name ss turns into shadowsocks, but lives on in the layer tag S_ss_xxx. Only
    // S needs a chain, as it alone asks for obfs.
    EXPECT_EQ(tags_of(c),
              (Tags{"S:chain", "S_obfs_xxx:obfs", "S_ss_xxx:shadowsocks", "T:shadowsocks",
                    "U:shadowsocks", "K:socks", "R:redirect", "X:drop"}));
    EXPECT_EQ(actors_of(c, "S"), (Tags{"S_obfs_xxx", "S_ss_xxx"}));
    const auto obfs = settings_of<InternalObfsOutboundSettings>(c, "S_obfs_xxx");
    EXPECT_EQ(obfs.method(), "http");
    EXPECT_EQ(obfs.host(), "o.test");
    // The line gives no obfs path, so this is the default.
    EXPECT_EQ(obfs.path(), "/");
    const auto ss = settings_of<InternalShadowsocksOutboundSettings>(c, "S_ss_xxx");
    EXPECT_EQ(ss.address(), "h");
    EXPECT_EQ(ss.port(), 8388u);
    EXPECT_EQ(ss.method(), "chacha20-ietf-poly1305");
    EXPECT_EQ(ss.password(), "p");
    // has_prefix tells an absent prefix from an empty one. S has no such item and T has one
    // without a value; both must come out as absent, and only U carries bytes.
    EXPECT_FALSE(ss.has_prefix());
    EXPECT_FALSE(settings_of<InternalShadowsocksOutboundSettings>(c, "T").has_prefix());
    EXPECT_EQ(settings_of<InternalShadowsocksOutboundSettings>(c, "U").prefix(), "ab");
    EXPECT_TRUE(outbound(c, "X").settings.empty());
}

TEST(ConfConvert, Groups) {
    const auto c = load_conf(
        "[Proxy]\nA = direct\nB = direct\n"
        "[Proxy Group]\n"
        "F = failover, A, B\n"
        "M = failover, A, fail-timeout=-1, health-check=false, last-resort=B\n"
        "U = url-test, A, B\n"
        "T = tryall, A, B, delay-base=10\n"
        "S = static, A, B\n"
        "L = select, A\n"
        "C = chain, A, B\n"
        "X = unknown, A\n");
    // url-test is turned into a failover outbound, and the unknown kind X is left out without
    // failing the load. The groups follow the proxies in the order of the file.
    EXPECT_EQ(tags_of(c), (Tags{"A:direct", "B:direct", "F:failover", "M:failover", "U:failover",
                                "T:tryall", "S:static", "L:select", "C:chain"}));
    const auto f = settings_of<InternalFailOverOutboundSettings>(c, "F");
    EXPECT_EQ(list(f.actors()), (Tags{"A", "B"}));
    // From here on the defaults are checked, since F names only its actors. A changed default
    // alters every file that leaves the item out.
    EXPECT_EQ(f.fail_timeout(), 4u);
    EXPECT_TRUE(f.health_check());
    EXPECT_EQ(f.check_interval(), 300u);
    EXPECT_TRUE(f.failover());
    EXPECT_FALSE(f.fallback_cache());
    EXPECT_EQ(f.cache_size(), 256u);
    EXPECT_EQ(f.cache_timeout(), 60u);
    EXPECT_EQ(f.last_resort(), "");
    EXPECT_EQ(f.health_check_timeout(), 4u);
    EXPECT_EQ(f.health_check_delay(), 200u);
    EXPECT_EQ(f.health_check_active(), 900u);
    const auto m = settings_of<InternalFailOverOutboundSettings>(c, "M");
    // -1 wraps to the largest 32-bit value, as it does for amux-con.
    EXPECT_EQ(m.fail_timeout(), 4294967295u);
    EXPECT_FALSE(m.health_check());
    EXPECT_EQ(m.last_resort(), "B");
    // This flag is what still sets url-test apart from failover once both share one protocol.
    EXPECT_FALSE(settings_of<InternalFailOverOutboundSettings>(c, "U").failover());
    EXPECT_EQ(settings_of<InternalTryAllOutboundSettings>(c, "T").delay_base(), 10u);
    EXPECT_EQ(settings_of<InternalStaticOutboundSettings>(c, "S").method(), "random");
    // A chain group names the user's own outbounds directly, so no suffixed layer tags are
    // involved.
    EXPECT_EQ(actors_of(c, "C"), (Tags{"A", "B"}));
}

TEST(ConfConvert, FinalMovesItsTargetToTheFront) {
    struct Case {
        const char* rules;
        Tags order;
    };
    // The starting order is A:direct, B:direct, A:drop, G:chain. The target moves to the front and
    // the others keep their order among themselves; an unknown target changes nothing. Two FINAL
    // lines act one after the other: B first gives B, A, A, G, then G gives G, B, A, A. With G
    // alone, A would stand before B.
    const Case cases[] = {
        {"", {"A:direct", "B:direct", "A:drop", "G:chain"}},
        {"FINAL, B", {"B:direct", "A:direct", "A:drop", "G:chain"}},
        {"FINAL, G", {"G:chain", "A:direct", "B:direct", "A:drop"}},  // groups too
        {"FINAL, A", {"A:drop", "A:direct", "B:direct", "G:chain"}},  // the later of two
        {"FINAL, nothing", {"A:direct", "B:direct", "A:drop", "G:chain"}},
        {"FINAL, B\nFINAL, G", {"G:chain", "B:direct", "A:direct", "A:drop"}},  // the last one wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        const auto cfg = load_conf(
            std::string(
                "[Proxy]\nA = direct\nB = direct\nA = drop\n[Proxy Group]\nG = chain, A, B\n"
                "[Rule]\n") +
            c.rules);
        EXPECT_EQ(tags_of(cfg), c.order);
        // FINAL works only through the order of the outbounds and must not leave a rule behind.
        EXPECT_TRUE(cfg.router->rules.empty());
    }
}

TEST(ConfConvert, Rules) {
    const auto c = load_conf(
        "[Rule]\nDOMAIN, a.test, P\nDOMAIN-SUFFIX, b.test, P\nDOMAIN-KEYWORD, c, P\nIP-CIDR, "
        "10.0.0.0/8, P\n"
        "GEOIP, CN, D\nNETWORK, udp, P\nPORT-RANGE, 80-90, P\nINBOUND-TAG, socks, P\nFOO, x, "
        "P\nEXTERNAL, geoip:cn, X\n");
    const auto& rules = c.router->rules;
    // Ten lines give nine rules, as the unknown type FOO is dropped. This is an assertion because
    // the checks below index up to 8.
    ASSERT_EQ(rules.size(), 9u);
    // The three domain types map to different ways of matching: DOMAIN to Full, DOMAIN-SUFFIX to
    // Domain and DOMAIN-KEYWORD to Plain. Mixing them up would still load, but match other hosts.
    EXPECT_EQ(rules[0].domains,
              (std::vector<InternalDomain>{{InternalDomainType::Full, "a.test"}}));
    EXPECT_EQ(rules[1].domains,
              (std::vector<InternalDomain>{{InternalDomainType::Domain, "b.test"}}));
    EXPECT_EQ(rules[2].domains, (std::vector<InternalDomain>{{InternalDomainType::Plain, "c"}}));
    EXPECT_EQ(rules[3].ip_cidrs, (Tags{"10.0.0.0/8"}));
    EXPECT_EQ(rules[4].target_tag, "D");
    // GEOIP becomes a country code paired with the geo.mmdb file in the asset directory.
    EXPECT_EQ(
        rules[4].mmdbs,
        (std::vector<InternalMmdb>{{join_asset_path(option::asset_location(), "geo.mmdb"), "CN"}}));
    EXPECT_EQ(rules[5].networks, (Tags{"udp"}));
    EXPECT_EQ(rules[6].port_ranges, (Tags{"80-90"}));
    EXPECT_EQ(rules[7].inbound_tags, (Tags{"socks"}));
    // An unknown external kind adds nothing; the rule stays (the router drops it as empty).
    EXPECT_EQ(rules[8], (InternalRule{.target_tag = "X"}));
}

TEST(ConfConvert, GeneralSection) {
    struct Case {
        const char* general;
        InternalLog log;
    };
    // A missing loglevel gives Info, but one with an empty value gives Warn. Only the exact word
    // console selects the console: Console with a capital is taken for a file name, and an empty
    // logoutput still selects a file, with an empty name.
    const Case logs[] = {
        {"", {}},
        {"loglevel = warning", {InternalLogLevel::Warn}},
        {"loglevel =", {InternalLogLevel::Warn}},
        {"loglevel = debug\nlogoutput = console", {InternalLogLevel::Debug}},
        {"loglevel = error\nlogoutput = Console",
         {InternalLogLevel::Error, InternalLogOutput::File, "Console"}},
        {"logoutput =", {InternalLogLevel::Info, InternalLogOutput::File, ""}},
    };
    for (const auto& l : logs) {
        SCOPED_TRACE(l.general);
        EXPECT_EQ(load_conf(std::string("[General]\n") + l.general).log, l.log);
    }

    const auto none = load_conf("");
    EXPECT_TRUE(none.inbounds.empty());
    // Even an empty text yields DNS and router parts, with one default server. A dns-server value
    // of only a comma, further down, holds no items and ends at the same default.
    EXPECT_EQ(none.dns->servers, (Tags{"1.1.1.1"}));
    EXPECT_FALSE(none.router->domain_resolve);

    const auto c = load_conf(
        "[General]\ninterface = 127.0.0.1\nsocks-interface = 127.0.0.2\nsocks-port = "
        "1080\ndns-server = ,\n"
        "[Host]\nh = 1.2.3.4, ::1\n");
    ASSERT_EQ(c.inbounds.size(), 1u);  // http needs a port too
    EXPECT_EQ(c.inbounds[0], (InternalInbound{"socks", "socks", "127.0.0.2", 1080, {}}));
    EXPECT_EQ(c.dns->servers, (Tags{"1.1.1.1"}));
    EXPECT_EQ(c.dns->hosts.at("h").values, (Tags{"1.2.3.4", "::1"}));
}

TEST(ConfConvert, TunInbound) {
    auto tun_of = [](const char* general) {
        const auto c = load_conf(std::string("[General]\n") + general);
        for (const auto& in : c.inbounds)
            if (in.protocol == "tun")
                return decode_settings<settings::InternalTunInboundSettings>(in.settings);
        // Wrapped in the same Result type as the return above, because a lambda without a declared
        // return type needs both to agree. The failure lets the last check tell a missing inbound
        // from a decoded one.
        return Result<settings::InternalTunInboundSettings>(fail_other("no tun inbound"));
    };
    // A given descriptor wins over tun = auto: fd is 5 and the automatic mode stays off.
    auto fd = tun_of("tun-fd = 5\ntun = auto\nalways-real-ip = a.test, b.test");
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->fd(), 5);
    EXPECT_FALSE(fd->auto_());
    EXPECT_EQ(list(fd->fake_dns_exclude()), (Tags{"a.test", "b.test"}));
    auto au = tun_of("tun = auto");
    ASSERT_TRUE(au);
    // Without tun-fd the field holds -1 rather than 0, which would be a valid descriptor.
    EXPECT_EQ(au->fd(), -1);
    EXPECT_TRUE(au->auto_());
    auto dev = tun_of("tun = utun8, 10.0.0.2, 255.255.255.0, 10.0.0.1, x");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->name(), "utun8");
    EXPECT_EQ(dev->address(), "10.0.0.2");
    EXPECT_EQ(dev->netmask(), "255.255.255.0");
    EXPECT_EQ(dev->gateway(), "10.0.0.1");
    // The fifth item, x, is not a number, so the MTU falls back to 1500 while the four items
    // before it are kept.
    EXPECT_EQ(dev->mtu(), 1500);
    // One item other than "auto" names no device: no tun inbound at all.
    EXPECT_FALSE(tun_of("tun = tun0"));
}

}  // namespace
}  // namespace vintrel::config::conf
