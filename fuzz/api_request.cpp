// The control API's request handling: Beast's parser under the API's limits, the caller checks
// (target form, Host, Origin), the router and the answers, keep-alive included, for whatever a
// client of the API's port sends. The API listens on loopback in the harness's process (run it in
// a network namespace of its own, as the tests do).
//   input: piece size of the client's writes (1 byte), then the client's bytes; its sending side
//          ends after them, and its answer is read to the end.
#include "app/api/api_server.h"
#include "common/abort_handle.h"
#include "support/harness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

using namespace vintrel;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An address of its own, away from the ports the other tests pick.
constexpr const char* kAddress = "127.0.0.213";
constexpr std::uint16_t kPort = 39213;

struct Api {
    asio::io_context io;
    common::AbortHandle server;
};

// One API for the whole run, with one session in its statistics whose names need escaping.
Api& api() {
    static Api* made = [] {
        auto* a = new Api;
        auto runtime = std::make_shared<app::api::ApiRuntime>();
        runtime->stat_manager = app::new_stat_manager();
        Session s = new_default_session();
        s.inbound_tag = "in<&\"'>";
        s.outbound_tag = "out\\\"\n";
        s.destination = *socks_addr_from_host_port("h\xffst.example", 443);
        auto tracked = runtime->stat_manager->track_stream(std::make_unique<test::SinkStream>(), s);
        static ProxyStreamPtr keep = std::move(tracked);
        runtime->reload = []() -> Task<app::api::ReloadOutcome> {
            co_return app::api::ReloadOutcome::Reloaded;
        };
        runtime->send_shutdown = []() -> Task<bool> { co_return true; };
        app::api::ApiLimits limits;
        limits.header_limit = 2048;
        limits.body_limit = 4096;
        limits.idle = std::chrono::seconds(2);
        limits.linger = std::chrono::seconds(1);
        auto runner = app::api::api_serve(
            runtime, *SocketAddr::parse(std::string(kAddress) + ":" + std::to_string(kPort)),
            a->io.get_executor(), limits);
        if (!runner) fuzz::crash("the api does not listen (run in a network namespace)");
        a->server = common::spawn_abortable(a->io.get_executor(), std::move(*runner));
        return a;
    }();
    return *made;
}

Task<void> client(ConstByteSpan bytes, std::size_t piece) {
    auto ex = co_await asio::this_coro::executor;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    tcp::socket s(ex);
    auto [cec] =
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address(kAddress), kPort), tuple);
    if (cec) fuzz::crash("cannot connect to the api");
    for (auto part : fuzz::pieces(bytes, piece)) {
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(part), tuple);
        if (wec) break;  // refused and closed early
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> buf;
    for (int i = 0; i < 100'000; ++i) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        if (rec) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_everything();
    fuzz::Input in(data, size);
    const std::size_t piece = in.byte();
    auto& a = api();
    auto done = asio::co_spawn(a.io, client(in.rest(), piece), asio::use_future);
    a.io.restart();
    // Loopback I/O completes through the reactor, so this runs until the client's answer ended;
    // the API's own limits end any wait within seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        a.io.run_one_for(std::chrono::milliseconds(100));
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        fuzz::crash("the api never ended its answer");
    done.get();
    // Let the server's side of the connection finish too.
    a.io.restart();
    while (a.io.poll() > 0) {
    }
    return 0;
}
