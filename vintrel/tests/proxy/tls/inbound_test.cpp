#include "proxy/tls/inbound.h"

#include "proxy/tls/outbound.h"
#include "support/memory_stream.h"
#include "support/run_task.h"
#include "test_certs.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace vintrel::proxy::tls {
namespace {

namespace asio = boost::asio;

struct Pki {
    test::TestCert ca = test::make_ca();
    test::TestCert intermediate = test::make_cert("Vintrel Intermediate", "", &ca, true);
    test::TestCert ec_leaf = test::make_cert("node.test", "DNS:node.test", &intermediate, false);
    test::TestCert rsa_leaf =
        test::make_cert("node.test", "DNS:node.test", &intermediate, false, true);
    test::TestCert other_ec = test::make_cert("other", "DNS:other.test", &ca, false);
    test::TestCert other_rsa = test::make_cert("other", "DNS:other.test", &ca, false, true);
};

Pki& pki() {
    static Pki p;
    return p;
}

// Which key a file holds decides the result: PKCS#8 keys first, then EC, then RSA, wherever they
// stand in the file; a file without any of them (garbage, only an encrypted key) fails clearly.
TEST(TlsInbound, KeyFileTable) {
    auto& k = pki();
    const std::string ec_cert =
        test::write_temp_file("ec.pem", k.ec_leaf.cert_pem() + k.intermediate.cert_pem());
    const std::string rsa_cert = test::write_temp_file("rsa.pem", k.rsa_leaf.cert_pem());
    struct Case {
        const char* what;
        const std::string& cert;
        std::string key_text;
        std::string error;  // empty: accepted; else the start of the error text
    } cases[] = {
        {"pkcs8 ec", ec_cert, test::key_pem(k.ec_leaf.key.get(), "pkcs8"), ""},
        {"sec1 ec", ec_cert, test::key_pem(k.ec_leaf.key.get(), "traditional"), ""},
        {"pkcs1 rsa", rsa_cert, test::key_pem(k.rsa_leaf.key.get(), "traditional"), ""},
        {"pkcs8 rsa", rsa_cert, test::key_pem(k.rsa_leaf.key.get(), "pkcs8"), ""},
        {"pkcs8 after an rsa key", ec_cert,
         test::key_pem(k.other_rsa.key.get(), "traditional") +
             test::key_pem(k.ec_leaf.key.get(), "pkcs8"),
         ""},
        {"rsa matching but a pkcs8 key there too", rsa_cert,
         test::key_pem(k.rsa_leaf.key.get(), "traditional") +
             test::key_pem(k.other_ec.key.get(), "pkcs8"),
         "certificate or key refused"},
        {"ec after an rsa key", ec_cert,
         test::key_pem(k.other_rsa.key.get(), "traditional") +
             test::key_pem(k.ec_leaf.key.get(), "traditional"),
         ""},
        {"not matching", ec_cert, test::key_pem(k.other_ec.key.get(), "pkcs8"),
         "certificate or key refused"},
        {"garbage", ec_cert, "this is not a key at all\n", "no private key in "},
        {"only an encrypted key", ec_cert, test::key_pem(k.ec_leaf.key.get(), "encrypted"),
         "no private key in "},
        {"malformed pem", ec_cert, "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
         "invalid key"},
    };
    for (const auto& c : cases) {
        const std::string key = test::write_temp_file("key.pem", c.key_text);
        auto r = new_tls_server_config(c.cert, key);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.what;
            EXPECT_TRUE(r.error().message.starts_with(c.error))
                << c.what << ": " << r.error().message;
        }
    }
    const std::string good_key =
        test::write_temp_file("good.pem", test::key_pem(k.ec_leaf.key.get(), "pkcs8"));
    auto bad_cert = new_tls_server_config(
        test::write_temp_file("bad-cert.pem",
                              "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"),
        good_key);
    ASSERT_FALSE(bad_cert);
    EXPECT_EQ(bad_cert.error().message, "invalid cert");
    auto no_cert = new_tls_server_config(test::write_temp_file("none.pem", "nothing\n"), good_key);
    ASSERT_FALSE(no_cert);
    EXPECT_TRUE(no_cert.error().message.starts_with("no certificate in "))
        << no_cert.error().message;
    EXPECT_FALSE(new_tls_server_config("/nonexistent/cert.pem", good_key));
}

// Our own TLS client against the inbound: it trusts only the root, so the intermediate must come
// with the chain; the ALPN it offers gets nothing selected; the session passes unchanged.
TEST(TlsInbound, HandshakeSendsTheChainAndSelectsNoAlpn) {
    auto& k = pki();
    auto server = new_tls_server_config(
        test::write_temp_file("chain.pem", k.ec_leaf.cert_pem() + k.intermediate.cert_pem()),
        test::write_temp_file("chain-key.pem", test::key_pem(k.ec_leaf.key.get(), "pkcs8")));
    ASSERT_TRUE(server) << server.error().message;
    auto client = new_tls_client_config("node.test", {"h2", "http/1.1"},
                                        test::write_temp_file("root.pem", k.ca.cert_pem()), false);
    ASSERT_TRUE(client) << client.error().message;

    asio::io_context io;
    auto [near, far] = test::make_memory_pipe(io.get_executor(), 1 << 16);
    std::optional<Result<ProxyStreamPtr>> c;
    std::optional<Result<InboundTransport>> s;
    Session session = new_default_session();
    session.inbound_tag = "tls-in";
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            c = co_await (*client)->handle(new_default_session(), nullptr, std::move(near));
        },
        asio::detached);
    asio::co_spawn(
        io, [&]() -> Task<void> { s = co_await (*server)->handle(session, std::move(far)); },
        asio::detached);
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(c && s);
    ASSERT_TRUE(*c) << c->error().message;
    ASSERT_TRUE(*s) << s->error().message;
    auto& item = std::get<InboundStreamItem>(**s);
    EXPECT_EQ(item.session.inbound_tag, "tls-in");
    auto* tls = dynamic_cast<TlsStream*>(c->value().get());
    ASSERT_NE(tls, nullptr);
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(tls->native_handle(), &alpn, &alpn_len);
    EXPECT_EQ(alpn_len, 0u);

    auto talk = [&]() -> Task<std::string> {
        const Bytes hello = test::bytes("hello node");
        if (!co_await write_all(*c->value(), hello)) co_return "write failed";
        if (!co_await c->value()->flush()) co_return "flush failed";
        Bytes buf(hello.size());
        if (!co_await read_exact(*item.stream, buf)) co_return "read failed";
        co_return std::string(buf.begin(), buf.end());
    };
    EXPECT_EQ(test::run_task(io, talk()), "hello node");

    // A client that does not trust the chain fails its own handshake; the server's error is its own.
    auto [near2, far2] = test::make_memory_pipe(io.get_executor(), 1 << 16);
    auto stranger = new_tls_client_config(
        "node.test", {}, test::write_temp_file("other-root.pem", k.other_ec.cert_pem()), false);
    ASSERT_TRUE(stranger);
    std::optional<Result<ProxyStreamPtr>> c2;
    std::optional<Result<InboundTransport>> s2;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            c2 = co_await (*stranger)->handle(new_default_session(), nullptr, std::move(near2));
        },
        asio::detached);
    asio::co_spawn(
        io, [&]() -> Task<void> { s2 = co_await (*server)->handle(session, std::move(far2)); },
        asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(c2 && s2);
    EXPECT_FALSE(*c2);
    EXPECT_FALSE(*s2);
}

}  // namespace
}  // namespace vintrel::proxy::tls
