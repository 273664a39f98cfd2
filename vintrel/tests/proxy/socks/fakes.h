// Small fixtures for the SOCKS5 tests: hex byte strings and a scripted inbound datagram.
#pragma once

#include "proxy/mod.h"
#include "support/memory_stream.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vintrel::test {

// "05 01 00" -> {5, 1, 0}
inline Bytes hex(std::string_view text) {
    Bytes out;
    // Splitting is by whitespace alone, so bytes must be written apart: "0501" would be one token,
    // cut down to 0x01. Text without tokens gives an empty result, and a token that isn't hex
    // makes std::stoul throw.
    std::istringstream in{std::string(text)};
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// The first argument is taken by value and extended, so a caller's own buffer stays unchanged and
// calls can be nested.
inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
inline SocketAddr sa(std::string_view text) {
    return *SocketAddr::parse(text);
}

// An inner datagram whose receive half hands out scripted datagrams, then fails Fatal; its send
// half records what it was given.
struct ScriptedInboundDatagram final : proxy::InboundDatagram {
    struct Sent {
        Bytes payload;
        SocksAddr src;
        SocketAddr client;
    };
    // State held jointly by the datagram, both halves and the test. The test can queue input and
    // inspect output even after the datagram itself has been handed over.
    struct Shared {
        std::deque<std::pair<Bytes, SocketAddr>> incoming;
        std::vector<Sent> sent;
        // An entry isn't used up: sends to that client keep failing until the test removes it.
        std::map<std::string, IoError> send_errors;  // by client address text
        int failed_sends = 0;
        int closes = 0;
        // Set: the halves answer try_recv_from and try_send_to too, as a socket's do; the next
        // `would_block` tries of a send say it would wait.
        bool immediate = false;
        int would_block = 0;
    };

    // Exists from construction, so a test can copy the pointer before it moves the datagram away.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    struct Recv final : proxy::InboundDatagramRecvHalf {
        std::shared_ptr<Shared> s;
        Task<std::expected<proxy::InboundDatagramPacket, proxy::DatagramRecvError>> recv_from(
            ByteSpan buf) override {
            co_return next(buf);
        }
        // The script's end is only told by recv_from.
        std::optional<std::expected<proxy::InboundDatagramPacket, proxy::DatagramRecvError>>
        try_recv_from(ByteSpan buf) override {
            // The same answer covers "not immediate" and "nothing queued", so a caller has to
            // await recv_from to learn that the script is over.
            if (!s->immediate || s->incoming.empty()) return std::nullopt;
            return next(buf);
        }
        std::expected<proxy::InboundDatagramPacket, proxy::DatagramRecvError> next(ByteSpan buf) {
            if (s->incoming.empty())
                return std::unexpected(proxy::DatagramRecvError{
                    proxy::DatagramRecvError::Kind::Fatal, IoError::other("script ended")});
            // The pair is moved into locals before the pop, which would otherwise destroy the
            // bytes still to be copied.
            auto [bytes, from] = std::move(s->incoming.front());
            s->incoming.pop_front();
            // A datagram longer than the buffer is cut and its rest is lost: 5 bytes into a 3-byte
            // buffer give n = 3.
            std::size_t n = std::min(bytes.size(), buf.size());
            std::memcpy(buf.data(), bytes.data(), n);
            return proxy::InboundDatagramPacket{n, proxy::DatagramSource{from, std::nullopt},
                                                SocksAddr(sa("0.0.0.0:0"))};
        }
    };
    struct Send final : proxy::InboundDatagramSendHalf {
        std::shared_ptr<Shared> s;
        Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& src,
                                          const SocketAddr& client) override {
            co_return put(buf, src, client);
        }
        std::optional<Result<std::size_t>> try_send_to(ConstByteSpan buf, const SocksAddr& src,
                                                       const SocketAddr& client) override {
            if (!s->immediate) return std::nullopt;
            // Counts down per try: with would_block at 2, two tries return nothing and the third
            // reaches put. send_to doesn't look at it.
            if (s->would_block > 0) {
                --s->would_block;
                return std::nullopt;
            }
            return put(buf, src, client);
        }
        Result<std::size_t> put(ConstByteSpan buf, const SocksAddr& src, const SocketAddr& client) {
            // A failed send is counted but not recorded in sent, so sent lists successes only.
            if (auto it = s->send_errors.find(client.to_string()); it != s->send_errors.end()) {
                ++s->failed_sends;
                return fail(it->second);
            }
            s->sent.push_back({Bytes(buf.begin(), buf.end()), src, client});
            return buf.size();
        }
        Task<Result<void>> close() override {
            ++s->closes;
            co_return Result<void>{};
        }
    };

    // Both halves co-own Shared, so they remain usable after this object is destroyed.
    std::pair<proxy::InboundDatagramRecvHalfPtr, proxy::InboundDatagramSendHalfPtr> split()
        override {
        auto r = std::make_unique<Recv>();
        r->s = shared;
        auto w = std::make_unique<Send>();
        w->s = shared;
        return {std::move(r), std::move(w)};
    }
    Result<boost::asio::ip::udp::socket> into_socket() override { return fail_other("no socket"); }
};

}  // namespace vintrel::test
