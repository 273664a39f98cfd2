// Fakes for the NAT manager and the UDP receive loop: scripted outbound datagrams and a dispatch
// whose behaviour each test plans call by call.
#pragma once

#include "app/nat_manager.h"
#include "common/bounded_queue.h"
#include "common/race.h"
#include "proxy/mod.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace vintrel::test {

// Polls `pred` every few milliseconds until it holds or `limit` has passed.
template <class Pred>
Task<bool> eventually(Pred pred,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await common::sleep_for(std::chrono::milliseconds(2));
    }
    co_return true;
}

// An outbound datagram whose receive half yields what the test pushes (and fails once the test
// closes it) and whose send half records what it was given.
struct FakeOutboundDatagram final : proxy::OutboundDatagram {
    struct Shared {
        common::BoundedQueue<std::pair<Bytes, SocksAddr>> replies{64};
        std::vector<std::pair<Bytes, SocksAddr>> sent;
        std::optional<IoError> send_error;
        // Set: a send half that reaches only this destination, as a VMess connection does.
        std::optional<SocksAddr> fixed;
        int closes = 0;
        int recv_halves_alive = 0;
        // Set: the halves answer try_recv_from and try_send_to too, as a socket's do; the next
        // `would_block` tries of a send say it would wait.
        bool immediate = false;
        int would_block = 0;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    struct Recv final : proxy::OutboundDatagramRecvHalf {
        std::shared_ptr<Shared> s;
        explicit Recv(std::shared_ptr<Shared> sh) : s(std::move(sh)) { ++s->recv_halves_alive; }
        ~Recv() override { --s->recv_halves_alive; }
        Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
            auto v = co_await s->replies.recv();
            if (!v) co_return fail_other("fake outbound closed");
            std::size_t n = std::min(buf.size(), v->first.size());
            std::memcpy(buf.data(), v->first.data(), n);
            co_return std::pair{n, std::move(v->second)};
        }
        // An end is only told by recv_from.
        std::optional<Result<std::pair<std::size_t, SocksAddr>>> try_recv_from(
            ByteSpan buf) override {
            if (!s->immediate) return std::nullopt;
            auto v = s->replies.try_recv();
            if (!v) return std::nullopt;
            std::size_t n = std::min(buf.size(), v->first.size());
            std::memcpy(buf.data(), v->first.data(), n);
            return std::pair{n, std::move(v->second)};
        }
    };
    struct Send final : proxy::OutboundDatagramSendHalf {
        std::shared_ptr<Shared> s;
        Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
            co_return put(buf, target);
        }
        std::optional<Result<std::size_t>> try_send_to(ConstByteSpan buf,
                                                       const SocksAddr& target) override {
            if (!s->immediate) return std::nullopt;
            if (s->would_block > 0) {
                --s->would_block;
                return std::nullopt;
            }
            return put(buf, target);
        }
        Result<std::size_t> put(ConstByteSpan buf, const SocksAddr& target) {
            if (s->send_error) return fail(*s->send_error);
            s->sent.emplace_back(Bytes(buf.begin(), buf.end()), target);
            return buf.size();
        }
        Task<Result<void>> close() override {
            ++s->closes;
            co_return Result<void>{};
        }
        std::optional<SocksAddr> fixed_destination() const override { return s->fixed; }
    };

    std::pair<proxy::OutboundDatagramRecvHalfPtr, proxy::OutboundDatagramSendHalfPtr> split()
        override {
        auto send = std::make_unique<Send>();
        send->s = shared;
        return {std::make_unique<Recv>(shared), std::move(send)};
    }
};

// Records every dispatched session; each call takes the next planned step, or succeeds at once
// with a fresh fake datagram when nothing is planned.
struct FakeDispatch {
    using Step = std::function<Task<Result<proxy::OutboundDatagramPtr>>(Session)>;

    std::vector<Session> sessions;
    std::vector<std::shared_ptr<FakeOutboundDatagram::Shared>> datagrams;
    std::deque<Step> plan;
    // Every datagram made reaches only its session's destination.
    bool fixed_destinations = false;
    int failed_dispatches = 0;  // by a gated step told to fail, once it has
    // Every datagram made answers without waiting where it can (FakeOutboundDatagram::immediate).
    bool immediate = false;

    static Task<Result<proxy::OutboundDatagramPtr>> succeed(FakeDispatch* self) {
        auto d = std::make_unique<FakeOutboundDatagram>();
        if (self->fixed_destinations) d->shared->fixed = self->sessions.back().destination;
        d->shared->immediate = self->immediate;
        self->datagrams.push_back(d->shared);
        co_return proxy::OutboundDatagramPtr(std::move(d));
    }

    // A step that waits until `gate` yields or closes, then succeeds or fails.
    Step gated(std::shared_ptr<common::BoundedQueue<int>> gate, bool ok = true) {
        return [this, gate, ok](Session) { return gated_body(this, gate, ok); };
    }
    static Task<Result<proxy::OutboundDatagramPtr>> gated_body(
        FakeDispatch* self, std::shared_ptr<common::BoundedQueue<int>> gate, bool ok) {
        co_await gate->recv();
        if (!ok) {
            ++self->failed_dispatches;
            co_return fail_other("planned failure");
        }
        co_return co_await succeed(self);
    }
    Step succeeding() {
        return [this](Session) { return succeed(this); };
    }
    // A step that succeeds with a datagram whose every send fails with `error`.
    Step unsendable(IoError error) {
        return [this, error](Session) { return unsendable_body(this, error); };
    }
    static Task<Result<proxy::OutboundDatagramPtr>> unsendable_body(FakeDispatch* self,
                                                                    IoError error) {
        auto d = co_await succeed(self);
        self->datagrams.back()->send_error = error;
        co_return std::move(d);
    }
    static Step failing() {
        return [](Session) -> Task<Result<proxy::OutboundDatagramPtr>> {
            co_return fail_other("no route");
        };
    }

    app::DatagramDispatch dispatch() {
        return [this](Session s) -> Task<Result<proxy::OutboundDatagramPtr>> {
            sessions.push_back(s);
            if (plan.empty()) return succeed(this);
            auto step = std::move(plan.front());
            plan.pop_front();
            return step(std::move(s));
        };
    }

    // Ends every session's downlink, so that its tasks finish.
    void close_all() {
        for (auto& d : datagrams) d->replies.close();
    }
};

}  // namespace vintrel::test
