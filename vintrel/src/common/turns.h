// Turns on a shared event loop. A copy loop that has had its turn (moved its share of bytes without
// ever waiting) waits for its next one here, behind everything else the loop has ready: a new
// connection's accept, handshake and first answer never queue behind every running download's
// next turn, only behind one of them.
#pragma once

#include "common/proxy_stream.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

namespace vintrel::common {

// What one direction of a relay moves back to back before it lets the others run: a bound in bytes,
// so a turn costs about the same however the bytes come (many small reads or a few large ones).
// While a new tunnel is being set up on the loop a turn is short, so each of its steps waits for
// at most one short turn of a download; while none is, running downloads take long turns, which
// switch between sockets less often (every switch costs the kernel work on both sockets). Bytes
// spliced from socket to socket cost a fraction of bytes copied (and decrypted, or encrypted) on
// their way, so their short turn holds more of them.
inline constexpr std::size_t kTurnBytes = 64 << 10;
inline constexpr std::size_t kSplicedTurnBytes = 256 << 10;
inline constexpr std::size_t kLongTurnBytes = 4 << 20;

namespace detail {
class TurnQueue;
}

// The turns of one copy loop, on the loop of the executor it was made with.
class Turns {
public:
    explicit Turns(const boost::asio::any_io_executor& ex);

    // Whether a direction that moved `bytes` since it last waited has had its turn, a short one
    // being `short_turn` bytes.
    bool due(std::size_t bytes, std::size_t short_turn = kTurnBytes) const;

    // Whether there are new tunnels on the loop: one being set up (within its bound) or one that
    // waits to be accepted.
    bool new_tunnels() const;

    // Waits for the next turn. The waiting copy loops of one event loop go on in the order they
    // came, one per pass of the loop, each pass after everything that became ready meanwhile
    // (sockets, timers, posted work). Cancellation ends the wait at once (operation aborted).
    Task<void> wait();

private:
    detail::TurnQueue* queue_;
};

// How long a tunnel counts as new at most: its set-up's steps come within this of its first
// byte, while a tunnel whose answer never comes (an idle one, a server that waits for its
// client) no longer makes every download of the loop take short turns.
inline constexpr std::chrono::milliseconds kSetUpBound{500};

// A new tunnel on the loop of `ex`, while it is being set up: owned by the accepted connection's
// stream from the accept on (or, for a stream born inside the engine, by the dispatcher from its
// dispatch), and reached by the relay through ProxyStream::new_tunnel. While it counts, the loop's
// copy loops take short turns. It counts until `end()` (the relay ends it at the first byte of the
// answer) or destruction, at most kSetUpBound from its start; while it is held (the tunnel waits
// for its client's first byte and so sets nothing up) it does not count, and `resume()` starts it
// again, with a bound of its own.
class NewTunnel {
public:
    explicit NewTunnel(const boost::asio::any_io_executor& ex);
    ~NewTunnel() { end(); }
    NewTunnel(NewTunnel&& other) noexcept;
    NewTunnel& operator=(NewTunnel&&) = delete;

    void hold();
    void resume();
    void end();
    // Whether it counts now: begun, not held or ended, within its bound.
    bool active() const;

private:
    friend class detail::TurnQueue;
    detail::TurnQueue* queue_;
    // The loop's list of counting set-ups, oldest first; guarded by the queue's lock.
    NewTunnel* prev_ = nullptr;
    NewTunnel* next_ = nullptr;
    bool linked_ = false;
    std::chrono::steady_clock::time_point since_{};
};

// A listening socket whose waiting connections count as new tunnels (their accept is the first
// step of their set-up), for as long as this lives. The socket must outlive it.
class WatchedListener {
public:
    WatchedListener(const boost::asio::any_io_executor& ex, int fd);
    ~WatchedListener();
    WatchedListener(const WatchedListener&) = delete;
    WatchedListener& operator=(const WatchedListener&) = delete;

private:
    detail::TurnQueue* queue_;
    int fd_;
};

}  // namespace vintrel::common
