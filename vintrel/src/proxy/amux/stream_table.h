// A multiplexed connection's table of stream ids: which queue each id's data goes to, and when an
// id that has ended is forgotten.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "proxy/amux/queue_budget.h"

namespace vintrel::proxy::amux {

// How long a stream's table entry outlives the end of both its directions, so that frames still on
// their way for it are dropped rather than opening a new stream.
inline constexpr std::chrono::seconds kForgetDelay{4};

// Stream id → the chunk queue of that stream. An entry leaves 4 s after both directions of its
// stream have ended (a FIN passed each way, or the stream was dropped), or when a session task
// ends and clears the table; its queue is closed then, and the stream's reads end. A stream whose
// peer never sends its FIN is forgotten `half_closed_bound` after its first end: by then the
// relay's own time-outs have ended its session. The lock is only ever held for a look or a
// change, never across a wait.
class StreamTable {
public:
    enum class End { LocalFin, PeerFin, Dropped };
    // What an end that passed means for the table. No queue: the id is unknown.
    struct EndSeen {
        std::shared_ptr<ChunkQueue> chunks;
        bool end_of_data = false;  // the first FIN from the peer
        bool start_sweep = false;  // something is to be forgotten and no sweep runs: start one
    };

    // `forget_delay`: kForgetDelay but in tests, which wait for it.
    explicit StreamTable(std::chrono::steady_clock::duration half_closed_bound,
                         std::chrono::steady_clock::duration forget_delay = kForgetDelay);
    // Entries left when the last holder goes are closed too, so no stream waits forever.
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    // None: unknown. A dropped stream's is closed, so what still comes for it is dropped.
    std::shared_ptr<ChunkQueue> find(std::uint16_t id) const;
    // `serial`: for Dropped, the stream's own (an id may have been opened again since).
    EndSeen ended(std::uint16_t id, End what, std::uint64_t serial = 0);
    // Forgets what is due; the time of the next one, or none (the sweep then ends).
    std::optional<std::chrono::steady_clock::time_point> sweep(
        std::chrono::steady_clock::time_point now);
    void clear();
    std::size_t size() const;
    bool contains(std::uint16_t id) const;
    // Adds `id` (replacing and closing an older entry); the new entry's serial.
    std::uint64_t insert(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks);

    // Held by the connector while it counts the entries and adds one in one step.
    mutable std::mutex mutex;
    std::size_t size_locked() const { return streams_.size(); }
    bool contains_locked(std::uint16_t id) const { return streams_.contains(id); }
    std::uint64_t insert_locked(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks);

private:
    struct Entry {
        std::shared_ptr<ChunkQueue> chunks;
        std::uint64_t serial = 0;
        bool local_fin = false;
        bool peer_fin = false;  // a repeated one ends nothing more
        bool forgetting = false;
        bool bounded = false;
    };
    // Each delay is the same for every entry, so each list is in the order of its times.
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::uint16_t id;
        std::uint64_t serial;
    };
    bool queue_locked(std::deque<Due>& list, std::chrono::steady_clock::duration delay,
                      std::uint16_t id, std::uint64_t serial);

    const std::chrono::steady_clock::duration half_closed_bound_;
    const std::chrono::steady_clock::duration forget_delay_;
    std::unordered_map<std::uint16_t, Entry> streams_;
    std::deque<Due> to_forget_;  // both ways ended: forget_delay_ after that
    std::deque<Due> to_bound_;   // one way ended: half_closed_bound_ after that
    std::uint64_t next_serial_ = 1;
    bool sweeping_ = false;
};

// How long the other direction of a stream may go on after one has ended before its entry goes
// anyway: the relay's longer time-out and a forget delay on each side of it.
std::chrono::steady_clock::duration half_closed_bound();

}  // namespace vintrel::proxy::amux
