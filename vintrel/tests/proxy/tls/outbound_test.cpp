#include "proxy/tls/outbound.h"

#include "proxy/tls/test_certs.h"
#include "support/memory_stream.h"
#include "support/run_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace vintrel::proxy::tls {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

Session session_to(const std::string& host, std::uint16_t port) {
    Session s = new_default_session();
    s.destination = *socks_addr_from_host_port(host, port);
    return s;
}

class TlsOutboundTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    test::TestCert ca = test::make_ca();
    std::string ca_file = test::write_temp_file("outbound-ca.pem", ca.cert_pem());

    // A handshake of `handler` for `session` against a server presenting `leaf`.
    Result<ProxyStreamPtr> connect_to(const test::ServerCtx& server,
                                      const TlsOutboundStreamHandler& handler,
                                      const Session& session) {
        auto [a, b] = test::make_memory_pipe(ctx.get_executor(), 64 * 1024);
        auto srv = TlsStream::create(server.ctx, TlsStream::Role::Server, std::move(b));
        EXPECT_TRUE(srv);
        return test::run_task(ctx, [&](ProxyStreamPtr t) -> Task<Result<ProxyStreamPtr>> {
            // The server's own verdict does not matter here; a refused client aborts it.
            auto [c, s] =
                co_await (handler.handle(session, nullptr, std::move(t)) && (*srv)->handshake());
            (void)s;
            co_return std::move(c);
        }(std::move(a)));
    }
};

TEST_F(TlsOutboundTest, ServerNameComesFromSettingsOrTheDestination) {
    auto leaf = test::make_cert("node.test", "DNS:node.test,IP:127.0.0.1", &ca, false);
    struct Case {
        const char* configured;
        const char* destination;
        bool sni_sent;
        const char* sni;
        bool connects;
    } cases[] = {
        {"node.test", "other.example", true, "node.test", true},  // configured name wins
        {"", "node.test", true, "node.test", true},               // destination domain
        {"", "127.0.0.1", false, "", true},  // address: no SNI, the IP SAN is checked
        {"", "other.example", true, "other.example", false},  // name not on the certificate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " / " + c.destination);
        auto server = test::make_server_ctx(leaf);
        auto h = new_tls_client_config(c.configured, {}, ca_file, false);
        ASSERT_TRUE(h);
        auto r = connect_to(server, **h, session_to(c.destination, 443));
        EXPECT_EQ(r.has_value(), c.connects) << (r ? "" : r.error().message);
        EXPECT_EQ(server.hello->saw_sni, c.sni_sent);
        EXPECT_EQ(server.hello->sni, c.sni);
        if (!c.connects && !r) {
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
            EXPECT_TRUE(r.error().message.starts_with("connect tls failed: ")) << r.error().message;
        }
    }
}

TEST_F(TlsOutboundTest, AnIpCertificateIsNeededForAnIpServerName) {
    auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
    auto server = test::make_server_ctx(leaf);
    auto h = new_tls_client_config("", {}, ca_file, false);
    ASSERT_TRUE(h);
    auto r = connect_to(server, **h, session_to("127.0.0.1", 443));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos)
        << r.error().message;
}

TEST_F(TlsOutboundTest, UntrustedCertificateFailsUnlessInsecure) {
    auto other_ca = test::make_ca("Some Other CA");
    auto leaf = test::make_cert("node.test", "DNS:node.test", &other_ca, false);
    auto secure = new_tls_client_config("node.test", {}, ca_file, false);
    auto insecure = new_tls_client_config("node.test", {}, ca_file, true);
    ASSERT_TRUE(secure && insecure);
    {
        auto server = test::make_server_ctx(leaf);
        auto r = connect_to(server, **secure, session_to("node.test", 443));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().message.rfind("connect tls failed: certificate verify failed", 0), 0u)
            << r.error().message;
    }
    {
        auto server = test::make_server_ctx(leaf);
        auto r = connect_to(server, **insecure, session_to("node.test", 443));
        EXPECT_TRUE(r) << r.error().message;
    }
}

TEST_F(TlsOutboundTest, CertificateFileRules) {
    auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
    const std::string key_only = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    const std::string no_blocks = test::write_temp_file("no-blocks.pem", "just some text\n");
    const std::string other_then_ca = test::write_temp_file("mixed.pem", key_only + ca.cert_pem());
    const std::string truncated =
        test::write_temp_file("truncated.pem", ca.cert_pem().substr(0, ca.cert_pem().size() / 2));
    const std::string missing = "/nonexistent/vintrel/ca.pem";

    // A missing or malformed file fails the build, insecure or not.
    for (bool insecure : {false, true}) {
        EXPECT_FALSE(new_tls_client_config("node.test", {}, missing, insecure));
        EXPECT_FALSE(new_tls_client_config("node.test", {}, truncated, insecure));
    }
    // Blocks with other labels are skipped: the CA after the key block is the root.
    auto mixed = new_tls_client_config("node.test", {}, other_then_ca, false);
    ASSERT_TRUE(mixed) << mixed.error().message;
    {
        auto server = test::make_server_ctx(leaf);
        EXPECT_TRUE(connect_to(server, **mixed, session_to("node.test", 443)));
    }
    // No certificate at all would be a store that trusts nothing: every session through the
    // outbound would fail long after the configuration was taken. Refused, by name, as the file is
    // read even when insecure.
    for (bool insecure : {false, true}) {
        auto empty = new_tls_client_config("node.test", {}, no_blocks, insecure);
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message, "no certificate in " + no_blocks);
    }
}

TEST_F(TlsOutboundTest, AlpnIsOfferedInOrderOrNotAtAll) {
    auto leaf = test::make_cert("node.test", "DNS:node.test", &ca, false);
    for (const std::vector<std::string>& alpn :
         {std::vector<std::string>{}, std::vector<std::string>{"h2", "http/1.1"}}) {
        auto server = test::make_server_ctx(leaf);
        auto h = new_tls_client_config("node.test", alpn, ca_file, false);
        ASSERT_TRUE(h);
        EXPECT_TRUE(connect_to(server, **h, session_to("node.test", 443)));
        EXPECT_EQ(server.hello->alpn, alpn);
    }
    EXPECT_FALSE(new_tls_client_config("node.test", {""}, ca_file, false));
}

TEST_F(TlsOutboundTest, InputErrors) {
    auto h = new_tls_client_config("", {}, ca_file, false);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->connect_address(), ConnectAddress::chained());
    auto none = test::run_task(ctx, (*h)->handle(session_to("node.test", 443), nullptr, nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::Other);
    EXPECT_EQ(none.error().message, "invalid tls input");

    auto bad = new_tls_client_config("bad name!", {}, ca_file, false);
    ASSERT_TRUE(bad);
    auto [a, b] = test::make_memory_pipe(ctx.get_executor(), 1024);
    auto r =
        test::run_task(ctx, (*bad)->handle(session_to("node.test", 443), nullptr, std::move(a)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "invalid tls server name bad name!: invalid dns name");
}

TEST(TlsServerName, DnsNameSyntax) {
    for (const char* ok : {"node.test", "a", "x-y.example.com.", "_srv.example", "1.example", "a1"})
        EXPECT_TRUE(is_valid_dns_name(ok)) << ok;
    for (const char* bad : {"", ".", "a..b", "-a.example", "a-.example", "bad name", "a.123",
                            "é.example", "exa\x01mple"})
        EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
    EXPECT_FALSE(is_valid_dns_name(std::string(64, 'a') + ".example"));
    EXPECT_FALSE(is_valid_dns_name(std::string(250, 'a') + ".example"));
}

}  // namespace
}  // namespace vintrel::proxy::tls
