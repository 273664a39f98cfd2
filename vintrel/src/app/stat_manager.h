// Per-session byte counts of the outbound side, and the 20-second report of finished sessions.
#pragma once

#include "app/runner.h"
#include "proxy/mod.h"
#include "session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vintrel::app {

// The counters one session shares between its statistics entry and the wrappers around its
// outbound object. "received" is what came from the destination side, "sent" what went to it.
struct SessionCells {
    std::atomic<std::uint64_t> bytes_recvd{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    // Each flag only ever goes from false to true.
    std::atomic<bool> recv_completed{false};
    std::atomic<bool> send_completed{false};
};

struct SessionCounter {
    Session session;  // as it stood when registered, outbound already chosen
    std::shared_ptr<SessionCells> cells;
};

class StatManager {
public:
    // Registers the session and returns a wrapper that counts the stream's bytes. Takes `mutex`.
    ProxyStreamPtr track_stream(ProxyStreamPtr stream, Session session);
    proxy::OutboundDatagramPtr track_datagram(proxy::OutboundDatagramPtr datagram, Session session);

    // One report pass: removes every entry whose two directions have ended (the last entry moves
    // into the freed place) and logs its line. Takes `mutex`.
    void report_finished();

    // A copy of every entry, taken under `mutex` and nothing more: whoever formats it does so
    // without the lock, which every new session of every loop needs. The byte counts and flags
    // stay live, as the copy shares each entry's cells.
    std::vector<SessionCounter> snapshot() const;

    // Guards `counters`; held only while they are looked at or changed, never across a wait. A
    // plain lock: every session of every event loop registers here, and an asynchronous lock,
    // handed from loop to loop, queued each behind the other loops' work.
    mutable std::mutex mutex;
    // In registration order, but for the moves of report_finished.
    std::vector<SessionCounter> counters;

private:
    std::shared_ptr<SessionCells> register_session(Session session);
};

using SharedStatManager = std::shared_ptr<StatManager>;

SharedStatManager new_stat_manager();

// "[ip] [network] [inbound] [outbound] [destination] [sent] [received] [END]".
std::string format_finished_session(const SessionCounter& counter);

// Every 20 seconds, a report pass; never ends on its own.
Runner stat_report_loop(SharedStatManager manager);

}  // namespace vintrel::app
