#include "app/api/api_server.h"

#include "app/fakes.h"
#include "support/ports.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

namespace vintrel::app::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

using test::free_port;  // a picked port stays the test's (support/ports.h)

ApiLimits test_limits() {
    ApiLimits l;
    // Short enough to keep the silent-client cases quick, long enough that a loaded machine
    // never idles out a client that is still sending.
    l.idle = std::chrono::seconds(2);
    l.linger = std::chrono::seconds(5);
    return l;
}

// The server on a thread of its own, with a short idle time.
class Server {
public:
    Server() : port_(free_port()) {
        auto runtime = std::make_shared<ApiRuntime>();
        runtime->stat_manager = new_stat_manager();
        runtime->reload = [] { return reloaded(); };
        runtime->send_shutdown = [] { return yes(); };
        auto runner =
            api_serve(runtime, SocketAddr(kLoopback, port_), io_.get_executor(), test_limits());
        if (!runner) throw std::runtime_error(runner.error().message);
        asio::co_spawn(io_, std::move(*runner), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    static Task<bool> yes() { co_return true; }
    static Task<ReloadOutcome> reloaded() { co_return ReloadOutcome::Reloaded; }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::uint16_t port_;
    std::thread thread_;
};

// A blocking client with a receive time-out, so a server that never answers fails the test.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(kLoopback, port));
        timeval tv{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(std::string_view bytes) {
        boost::system::error_code ec;  // a server that already refused may reset us mid-way
        asio::write(socket_, asio::buffer(bytes), ec);
    }
    // Everything until the server closes; closed() tells a close from the time-out.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        while (true) {
            auto n = socket_.read_some(asio::buffer(buf), ec);
            if (ec) break;
            out.append(buf, n);
        }
        closed_ = ec == asio::error::eof;
        return out;
    }
    // One response, by its Content-Length.
    std::string read_response() {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos) {
            boost::system::error_code ec;
            if (socket_.read_some(asio::buffer(&c, 1), ec) != 1) return out;
            out += c;
        }
        auto pos = out.find("Content-Length: ");
        std::string body(pos == std::string::npos ? 0 : std::stoul(out.substr(pos + 16)), '\0');
        asio::read(socket_, asio::buffer(body));
        return out + body;
    }
    bool closed() const { return closed_; }

private:
    asio::io_context io_;
    tcp::socket socket_;
    bool closed_ = false;
};

constexpr std::string_view kGetJson = "GET /api/v1/runtime/stat/json HTTP/1.1\r\nHost: x\r\n\r\n";

// `request` with every "Host: x" naming the server's own address instead.
std::string to(const Server& server, std::string request) {
    const std::string ours = fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
    for (auto pos = request.find("Host: x\r\n"); pos != std::string::npos;
         pos = request.find("Host: x\r\n", pos))
        request.replace(pos, 9, ours);
    return request;
}

TEST(ApiServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    Server server;
    Client c(server.port());
    c.send(to(
        server,
        std::string(kGetJson) + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" +
            "POST /api/v1/runtime/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(c.read_response(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
    EXPECT_EQ(c.read_response(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Still open for the next one.
    c.send(to(server, std::string(kGetJson)));
    EXPECT_EQ(c.read_response().substr(0, 15), "HTTP/1.1 200 OK");

    // HTTP/1.0 without keep-alive: one answer, then the close.
    Client old(server.port());
    old.send("GET /api/v1/runtime/stat/json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_to_end(),
              "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
    EXPECT_TRUE(old.closed());
}

TEST(ApiServer, RefusesOversizedHeadsBodiesAndGarbageThenCloses) {
    Server server;
    struct Case {
        std::string request;
        std::string_view status_line;
    };
    const std::string head_filler(17 * 1024, 'a');
    const Case cases[] = {
        {"GET /api/v1/runtime/stat/json HTTP/1.1\r\nHost: x\r\nX-Filler: " + head_filler +
             "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET /api/v1/runtime/stat/json HTTP/1.1\r\nHost: x\r\nX-Filler: " +
             std::string(1 << 20, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"POST /api/v1/runtime/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n" +
             std::string(65537, 'c'),
         "HTTP/1.1 413 Payload Too Large"},
        {"POST /api/v1/runtime/reload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n10000\r\n" +
             std::string(0x10000, 'd') + "\r\n1\r\ne\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        // A chunk size line that never ends.
        {"POST /api/v1/runtime/reload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
             std::string(200 * 1024, 'x'),
         "HTTP/1.1 413 Payload Too Large"},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        Client client(server.port());
        std::thread sender([&] { client.send(c.request); });
        auto got = client.read_to_end();
        sender.join();
        EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got.substr(0, 200);
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        EXPECT_TRUE(client.closed());
    }

    // Exactly at the limits is fine.
    Client fits(server.port());
    fits.send(to(
        server, "POST /api/v1/runtime/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                    std::string(65536, 'f')));
    EXPECT_EQ(fits.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(ApiServer, AnswersOnlyRequestsToItsOwnAddressWithoutAnOrigin) {
    Server server;
    const auto port = server.port();
    struct Case {
        std::string request;
        std::string_view status_line;
    };
    const std::string json = "GET /api/v1/runtime/stat/json HTTP/1.1\r\n";
    const std::string shutdown = "POST /api/v1/runtime/shutdown HTTP/1.1\r\n";
    const Case cases[] = {
        // What curl and scripts send: the address they dial, in any letter case.
        {json + fmt::format("Host: 127.0.0.1:{}\r\n\r\n", port), "HTTP/1.1 200 OK"},
        {json + fmt::format("Host: LocalHost:{}\r\n\r\n", port), "HTTP/1.1 200 OK"},
        {json + fmt::format("Host: [::1]:{}\r\n\r\n", port), "HTTP/1.1 200 OK"},
        {"GET /api/v1/runtime/stat/json HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        // A DNS-rebinding page: its own name, or ours with another port.
        {json + fmt::format("Host: evil.test:{}\r\n\r\n", port), "HTTP/1.1 403 Forbidden"},
        {json + "Host: 127.0.0.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {json + fmt::format("Host: 127.0.0.1:{}\r\n\r\n", port + 1), "HTTP/1.1 403 Forbidden"},
        {json + fmt::format("Host: 127.0.0.1:{}.evil.test\r\n\r\n", port),
         "HTTP/1.1 403 Forbidden"},
        // A cross-site form's POST carries an Origin, "null" from a sandboxed frame included.
        {shutdown + fmt::format("Host: 127.0.0.1:{}\r\nOrigin: http://evil.test\r\n\r\n", port),
         "HTTP/1.1 403 Forbidden"},
        {shutdown + fmt::format("Host: 127.0.0.1:{}\r\nOrigin: null\r\n\r\n", port),
         "HTTP/1.1 403 Forbidden"},
        // No Host, two of them, or a target in absolute form, as a proxy would get it.
        {json + "\r\n", "HTTP/1.1 400 Bad Request"},
        {json + fmt::format("Host: 127.0.0.1:{0}\r\nHost: 127.0.0.1:{0}\r\n\r\n", port),
         "HTTP/1.1 400 Bad Request"},
        {fmt::format(
             "GET http://127.0.0.1:{0}/api/v1/runtime/stat/json HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
             port),
         "HTTP/1.1 400 Bad Request"},
        {fmt::format("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port),
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(port);
        client.send(c.request);
        auto got = client.read_response();
        EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got;
        if (got[9] != '2') {
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        }
    }
}

TEST(ApiServer, ClosesAConnectionThatStaysSilent) {
    Server server;
    Client silent(server.port());
    EXPECT_EQ(silent.read_to_end(), "");
    EXPECT_TRUE(silent.closed());

    // Half a request, then nothing: closed too, without an answer.
    Client halfway(server.port());
    halfway.send("GET /api/v1/runtime/stat/json HTTP/1.1\r\nHo");
    EXPECT_EQ(halfway.read_to_end(), "");
    EXPECT_TRUE(halfway.closed());

    // The server itself is unharmed.
    Client next(server.port());
    next.send(to(server, std::string(kGetJson)));
    EXPECT_EQ(next.read_response().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(ApiServer, BindFailureNamesTheAddressAndTheCause) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(kLoopback, 0));
    const auto port = taken.local_endpoint().port();
    auto runtime = std::make_shared<ApiRuntime>();
    testing::LogCapture log;
    auto r = api_serve(runtime, SocketAddr(kLoopback, port), io.get_executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              fmt::format("error binding to 127.0.0.1:{}: Address already in use", port));
    // The listening line comes first, even when the bind then fails.
    auto lines = log.messages("vintrel::app::api::api_server");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), fmt::format("api server listening tcp 127.0.0.1:{}", port));
}

}  // namespace
}  // namespace vintrel::app::api
