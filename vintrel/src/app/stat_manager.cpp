/*
 * Tallies the bytes passing through a session's outbound stream or datagram and logs the totals
 * once both directions have ended. Registering a session adds an entry to the manager's list and
 * gives the wrapper the same SessionCells, so the data path updates atomics without taking the
 * mutex. The wrappers raise the completion flags; the report loop takes out the entries with both
 * flags up.
 */
#include "app/stat_manager.h"

#include "common/log.h"
#include "common/race.h"

#include <fmt/format.h>

#include <chrono>

namespace vintrel::app {

namespace {

constexpr const char* kTarget = "vintrel::app::stat_manager";
constexpr auto kReportInterval = std::chrono::seconds(20);

// Counting wrappers: every operation passes through unchanged; only a success is counted.
class CountingStream final : public ForwardingStream {
public:
    CountingStream(ProxyStreamPtr inner, std::shared_ptr<SessionCells> cells)
        : ForwardingStream(std::move(inner)), cells_(std::move(cells)) {}
    // Destruction ends both directions, so a stream dropped after an error or a cancellation, with
    // no end of data read and no shutdown, still becomes reportable.
    ~CountingStream() override {
        cells_->recv_completed.store(true);
        cells_->send_completed.store(true);
    }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        co_return count_read(co_await inner_->read(buf));
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        co_return count_write(co_await inner_->write(buf));
    }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        auto n = inner_->try_read(buf);
        if (n) count_read(*n);
        return n;
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override {
        auto n = inner_->try_write(buf, more);
        if (n) count_write(*n);
        return n;
    }
    // The bare count is put in a Result to go through the same counters as read and write; a
    // read-side count of 0 therefore marks the receive direction as ended.
    void spliced(SpliceSide side, std::size_t n) override {
        if (side == SpliceSide::Read)
            count_read(Result<std::size_t>(n));
        else
            count_write(Result<std::size_t>(n));
        inner_->spliced(side, n);
    }
    Task<Result<void>> shutdown() override {
        auto r = co_await inner_->shutdown();
        // A failed shutdown leaves the flag down until the destructor raises it.
        if (r) cells_->send_completed.store(true);
        co_return r;
    }
    // Never the inner stream's own vectored write: one buffer through the plain write.
    Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
        // Given buffers of 0, 5 and 9 bytes, only the 5-byte one is passed on, and the caller has
        // to offer the rest again. This class's own write does the counting, so nothing is counted
        // here.
        for (const auto& b : bufs)
            if (!b.empty()) co_return co_await write(b);
        co_return co_await write(ConstByteSpan());
    }
    bool is_write_vectored() const override { return false; }

private:
    // A read of 0 bytes is taken as the end of the stream. Relaxed adds are enough: the flags use
    // sequentially consistent stores and loads, so a report that sees a flag up also sees the
    // bytes added before it was raised.
    const Result<std::size_t>& count_read(const Result<std::size_t>& n) {
        if (n) {
            if (*n == 0)
                cells_->recv_completed.store(true);
            else
                cells_->bytes_recvd.fetch_add(*n, std::memory_order_relaxed);
        }
        return n;
    }
    const Result<std::size_t>& count_write(const Result<std::size_t>& n) {
        if (n) cells_->bytes_sent.fetch_add(*n, std::memory_order_relaxed);
        return n;
    }

    std::shared_ptr<SessionCells> cells_;
};

class CountingRecvHalf final : public proxy::OutboundDatagramRecvHalf {
public:
    CountingRecvHalf(proxy::OutboundDatagramRecvHalfPtr inner, std::shared_ptr<SessionCells> cells)
        : inner_(std::move(inner)), cells_(std::move(cells)) {}
    ~CountingRecvHalf() override { cells_->recv_completed.store(true); }

    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        auto r = co_await inner_->recv_from(buf);
        // A datagram may be empty without ending anything, so a count of 0 raises no flag here;
        // the destructor does that.
        if (r) cells_->bytes_recvd.fetch_add(r->first);
        co_return r;
    }

private:
    proxy::OutboundDatagramRecvHalfPtr inner_;
    std::shared_ptr<SessionCells> cells_;
};

class CountingSendHalf final : public proxy::OutboundDatagramSendHalf {
public:
    CountingSendHalf(proxy::OutboundDatagramSendHalfPtr inner, std::shared_ptr<SessionCells> cells)
        : inner_(std::move(inner)), cells_(std::move(cells)) {}
    ~CountingSendHalf() override { cells_->send_completed.store(true); }

    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
        auto r = co_await inner_->send_to(buf, target);
        if (r) cells_->bytes_sent.fetch_add(*r);
        co_return r;
    }
    // Closing raises no flag: the send direction counts as ended when this half is destroyed.
    Task<Result<void>> close() override { return inner_->close(); }
    std::optional<SocksAddr> fixed_destination() const override {
        return inner_->fixed_destination();
    }

private:
    proxy::OutboundDatagramSendHalfPtr inner_;
    std::shared_ptr<SessionCells> cells_;
};

class CountingDatagram final : public proxy::OutboundDatagram {
public:
    CountingDatagram(proxy::OutboundDatagramPtr inner, std::shared_ptr<SessionCells> cells)
        : inner_(std::move(inner)), cells_(std::move(cells)) {}

    std::pair<proxy::OutboundDatagramRecvHalfPtr, proxy::OutboundDatagramSendHalfPtr> split()
        override {
        auto [r, s] = inner_->split();
        // A braced list is evaluated left to right, so the first half copies cells_ before the
        // second moves it away. Each half raises one flag, and the session is finished once both
        // are gone.
        return {std::make_unique<CountingRecvHalf>(std::move(r), cells_),
                std::make_unique<CountingSendHalf>(std::move(s), std::move(cells_))};
    }

private:
    proxy::OutboundDatagramPtr inner_;
    std::shared_ptr<SessionCells> cells_;
};

}  // namespace

std::shared_ptr<SessionCells> StatManager::register_session(Session session) {
    auto cells = std::make_shared<SessionCells>();
    std::lock_guard lk(mutex);
    counters.push_back(SessionCounter{std::move(session), cells});
    return cells;
}

ProxyStreamPtr StatManager::track_stream(ProxyStreamPtr stream, Session session) {
    return std::make_unique<CountingStream>(std::move(stream),
                                            register_session(std::move(session)));
}

proxy::OutboundDatagramPtr StatManager::track_datagram(proxy::OutboundDatagramPtr datagram,
                                                       Session session) {
    return std::make_unique<CountingDatagram>(std::move(datagram),
                                              register_session(std::move(session)));
}

std::string format_finished_session(const SessionCounter& c) {
    const auto& s = c.session;
    const auto client = s.forwarded_source ? *s.forwarded_source : s.source.ip;
    return fmt::format("[{}] [{}] [{}] [{}] [{}] [{}] [{}] [END]", client.to_string(),
                       network_name(s.network), s.inbound_tag, s.outbound_tag,
                       format_socks_addr(s.destination), c.cells->bytes_sent.load(),
                       c.cells->bytes_recvd.load());
}

std::vector<SessionCounter> StatManager::snapshot() const {
    // The return value is copied before the guard is destroyed, so the whole copy is made under
    // the lock.
    std::lock_guard lk(mutex);
    return counters;
}

void StatManager::report_finished() {
    // Logged once the lock is let go: the other loops register their sessions meanwhile.
    std::vector<SessionCounter> finished;
    {
        std::lock_guard lk(mutex);
        std::size_t i = 0;
        while (i < counters.size()) {
            const auto& cells = *counters[i].cells;
            // One flag is not enough: a half-closed session can still add bytes in the other
            // direction.
            if (!(cells.recv_completed.load() && cells.send_completed.load())) {
                ++i;
                continue;
            }
            // The order of the list is not kept: the last entry takes the freed place and is
            // examined next.
            finished.push_back(std::move(counters[i]));
            // With A done, B live and C done: A leaves, C moves to slot 0 and leaves in turn, then
            // B moves to slot 0 and stays. The test spares the last entry a move onto itself.
            if (i + 1 != counters.size()) counters[i] = std::move(counters.back());
            counters.pop_back();
        }
    }
    for (const auto& done : finished) VLOG_INFO(kTarget, "{}", format_finished_session(done));
}

SharedStatManager new_stat_manager() {
    return std::make_shared<StatManager>();
}

Runner stat_report_loop(SharedStatManager manager) {
    for (;;) {
        // Sleeping first puts the first pass 20 seconds after the start. The coroutine's own
        // shared pointer keeps the manager alive between passes.
        co_await common::sleep_for(kReportInterval);
        manager->report_finished();
    }
}

}  // namespace vintrel::app
