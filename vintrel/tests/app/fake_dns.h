// A scripted DNS server on a loopback UDP port, and builders of (possibly malformed) replies.
#pragma once

#include "app/dns_client.h"
#include "common/proxy_stream.h"
#include "session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vintrel::testing {

struct DnsRr {
    std::uint16_t type = 1;  // 1 A, 5 CNAME, 28 AAAA
    std::uint32_t ttl = 60;
    Bytes rdata;
};

// Throws if the text is not an IPv4 address; the bytes are already in network order, as rdata
// needs.
inline DnsRr a_record(const char* ip, std::uint32_t ttl = 60) {
    auto b = boost::asio::ip::make_address_v4(ip).to_bytes();
    return {1, ttl, Bytes(b.begin(), b.end())};
}
inline DnsRr aaaa_record(const char* ip, std::uint32_t ttl = 60) {
    auto b = boost::asio::ip::make_address_v6(ip).to_bytes();
    return {28, ttl, Bytes(b.begin(), b.end())};
}
// The rdata is a five-byte label "alias" followed by a pointer to offset 12, so for a question
// about example.com the target reads alias.example.com.
inline DnsRr cname_record(std::uint32_t ttl) {
    return {5, ttl, Bytes{0x05, 'a', 'l', 'i', 'a', 's', 0xC0, 0x0C}};
}

// A reply to `query`: its id and question, the given response code and answers (each owned by a
// pointer to the question's name).
inline Bytes dns_reply(const Bytes& query, int rcode, const std::vector<DnsRr>& answers) {
    // The query must hold at least the 12-byte DNS header, since its id is read here and its
    // question from offset 12.
    Bytes r(query.begin(), query.begin() + 2);
    r.push_back(0x81);  // QR, RD
    // RA sits in the top bit and the code in the low four, so rcode 3 gives 0x83; a value above 15
    // would spill into other flags.
    r.push_back(static_cast<std::uint8_t>(0x80 | rcode));
    // One question, then the answer count in a single byte (at most 255), then zero authority and
    // additional records.
    r.insert(r.end(), {0x00, 0x01, 0x00, static_cast<std::uint8_t>(answers.size()), 0, 0, 0, 0});
    // Copies all that follows the header, so the counts above hold only for a query with one
    // question and no additional records.
    r.insert(r.end(), query.begin() + 12, query.end());  // the question
    for (const auto& rr : answers) {
        // 0xC00C is a compression pointer to offset 12, where the question's name starts; after
        // the type comes class IN.
        r.insert(r.end(), {0xC0, 0x0C, static_cast<std::uint8_t>(rr.type >> 8),
                           static_cast<std::uint8_t>(rr.type), 0x00, 0x01});
        // Big-endian, high byte first: a ttl of 60 goes out as 00 00 00 3C.
        for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<std::uint8_t>(rr.ttl >> s));
        r.push_back(static_cast<std::uint8_t>(rr.rdata.size() >> 8));
        r.push_back(static_cast<std::uint8_t>(rr.rdata.size()));
        r.insert(r.end(), rr.rdata.begin(), rr.rdata.end());
    }
    return r;
}

// Serves each query with what the handler gives: datagrams to send back, each from the server's
// own socket or (spoofed = true) from a second socket on another loopback address.
class FakeDnsServer {
public:
    struct Out {
        Bytes data;
        bool spoofed = false;
    };
    using Handler = std::function<std::vector<Out>(const Bytes& query)>;

    FakeDnsServer(boost::asio::io_context& io, Handler handler)
        : state_(std::make_shared<State>(io, std::move(handler))) {
        boost::asio::co_spawn(io, serve(state_), boost::asio::detached);
    }
    // Closing the socket makes the pending receive fail, which ends serve; the coroutine holds its
    // own reference to the state, so that outlives this object until then.
    ~FakeDnsServer() {
        boost::system::error_code ec;
        state_->sock.close(ec);
        state_->spoof.close(ec);
    }

    // Port 0 lets the system pick a free port, so the real one has to be read from the bound
    // socket.
    SocketAddr addr() const { return SocketAddr(state_->sock.local_endpoint()); }
    const std::vector<Bytes>& queries() const { return state_->queries; }

private:
    struct State {
        State(boost::asio::io_context& io, Handler h)
            : sock(io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
              spoof(io, {boost::asio::ip::make_address("127.0.0.2"), 0}),
              handler(std::move(h)) {}
        boost::asio::ip::udp::socket sock;
        boost::asio::ip::udp::socket spoof;
        Handler handler;
        std::vector<Bytes> queries;
    };

    static Task<void> serve(std::shared_ptr<State> st) {
        namespace asio = boost::asio;
        for (;;) {
            Bytes buf(1500);
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await st->sock.async_receive_from(
                asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buf.resize(n);
            // Recorded before the handler runs, so a query that gets no reply still counts.
            st->queries.push_back(buf);
            for (auto& out : st->handler(buf)) {
                auto& s = out.spoofed ? st->spoof : st->sock;
                // The result is dropped, so a failed send does not stop the loop.
                co_await s.async_send_to(asio::buffer(out.data), from,
                                         asio::as_tuple(asio::use_awaitable));
            }
        }
    }

    std::shared_ptr<State> state_;
};

// A dispatcher whose every datagram session answers each query it is sent with `answer`; it
// records the sessions it was given. With `hold` set the queries wait, unanswered, until release():
// a server that is slow to reply, for exactly as long as a test needs.
class FakeRoutedDatagram : public proxy::OutboundDatagram {
public:
    struct State {
        std::function<Bytes(const Bytes&)> answer;
        std::vector<Bytes> replies;
        std::vector<std::string> targets;
        // Used as a signal, not a clock: it never expires, and cancel() resumes whoever is
        // waiting.
        std::unique_ptr<boost::asio::steady_timer> wake;
        bool hold = false;
        std::vector<Bytes> held;
        std::unique_ptr<boost::asio::steady_timer> heard;  // woken when a query is held

        // Until `count` queries are held.
        Task<void> until_held(std::size_t count) {
            // A cancel with nobody waiting leaves no trace, so the count is checked before each
            // wait and again after it.
            while (held.size() < count)
                co_await heard->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        // Answers the held queries, and from now on every query at once.
        void release() {
            hold = false;
            for (const auto& q : held) replies.push_back(answer(q));
            held.clear();
            wake->cancel();
        }
    };
    explicit FakeRoutedDatagram(std::shared_ptr<State> st) : st_(std::move(st)) {}

    class Recv : public proxy::OutboundDatagramRecvHalf {
    public:
        explicit Recv(std::shared_ptr<State> st) : st_(std::move(st)) {}
        Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
            while (st_->replies.empty()) {
                co_await st_->wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                // A wake-up and a cancelled operation both end the wait with the same error; only
                // the cancellation state tells them apart.
                auto cs = co_await boost::asio::this_coro::cancellation_state;
                if (cs.cancelled() != boost::asio::cancellation_type::none)
                    co_return fail(ErrorKind::Cancelled, "cancelled");
            }
            Bytes r = std::move(st_->replies.front());
            st_->replies.erase(st_->replies.begin());
            // As with a real datagram, what does not fit in buf is lost: a 600-byte reply read
            // into 512 bytes gives 512.
            std::size_t n = std::min(r.size(), buf.size());
            std::copy_n(r.begin(), n, buf.begin());
            // The source is this fixed address, whatever target the query was sent to.
            co_return std::pair{n, *socks_addr_from_host_port("198.51.100.53", 53)};
        }
        std::shared_ptr<State> st_;
    };
    class Send : public proxy::OutboundDatagramSendHalf {
    public:
        explicit Send(std::shared_ptr<State> st) : st_(std::move(st)) {}
        Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
            st_->targets.push_back(format_socks_addr(target));
            if (st_->hold) {
                // Copied because buf is only a view, while the held query must last until
                // release().
                st_->held.emplace_back(buf.begin(), buf.end());
                st_->heard->cancel();
                co_return buf.size();
            }
            st_->replies.push_back(st_->answer(Bytes(buf.begin(), buf.end())));
            st_->wake->cancel();
            co_return buf.size();
        }
        Task<Result<void>> close() override { co_return Result<void>{}; }
        std::shared_ptr<State> st_;
    };
    // Both halves point to the same state, which is how a reply queued by Send reaches Recv.
    std::pair<proxy::OutboundDatagramRecvHalfPtr, proxy::OutboundDatagramSendHalfPtr> split()
        override {
        return {std::make_unique<Recv>(st_), std::make_unique<Send>(st_)};
    }

private:
    std::shared_ptr<State> st_;
};

class AnsweringDispatcher : public app::DatagramDispatcher {
public:
    explicit AnsweringDispatcher(boost::asio::io_context& io)
        : st(std::make_shared<FakeRoutedDatagram::State>()) {
        st->wake = std::make_unique<boost::asio::steady_timer>(
            io, boost::asio::steady_timer::time_point::max());
        st->heard = std::make_unique<boost::asio::steady_timer>(
            io, boost::asio::steady_timer::time_point::max());
    }
    Task<Result<proxy::OutboundDatagramPtr>> dispatch_datagram(Session s) override {
        // Recorded before the error check, so refused sessions are listed too.
        sessions.push_back(s);
        if (error) co_return fail(*error);
        // Sessions share one reply queue, so a reply goes to whichever receive half takes it
        // first.
        co_return std::make_unique<FakeRoutedDatagram>(st);
    }
    std::shared_ptr<FakeRoutedDatagram::State> st;
    std::vector<Session> sessions;
    std::optional<IoError> error;
};

}  // namespace vintrel::testing
