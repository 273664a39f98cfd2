/*
 * Keeps one entry per stream id and retires it in timed steps. ended() records which direction
 * finished and files a due time in one of two lists; when it reports start_sweep, the caller has
 * to start a sweep, which calls sweep() again at each time it returns until it returns none.
 * Entries and due times share a serial, so a due time left from an earlier use of an id cannot
 * remove the stream that has it now. One mutex guards the entries, both lists and the sweeping
 * flag.
 */
#include "proxy/amux/stream_table.h"

#include <algorithm>
#include <vector>

#include "option/option.h"

namespace vintrel::proxy::amux {

namespace {

// The one queue every dropped stream's entry names: closed, and so never holding anything.
const std::shared_ptr<ChunkQueue>& dropped_queue() {
    static const std::shared_ptr<ChunkQueue> queue = [] {
        auto q = std::make_shared<ChunkQueue>(1);
        q->close();
        return q;
    }();
    return queue;
}

}  // namespace

std::chrono::steady_clock::duration half_closed_bound() {
    const auto relay = std::max(option::tcp_uplink_timeout(), option::tcp_downlink_timeout());
    // With relay time-outs of 300 and 10 seconds, and kMaxSeconds no lower than 300, this gives
    // 300 + 2 * 4 = 308 seconds.
    return std::chrono::seconds(std::min(relay, option::kMaxSeconds)) + 2 * kForgetDelay;
}

StreamTable::StreamTable(std::chrono::steady_clock::duration half_closed_bound,
                         std::chrono::steady_clock::duration forget_delay)
    : half_closed_bound_(half_closed_bound), forget_delay_(forget_delay) {}

StreamTable::~StreamTable() {
    clear();
}

std::shared_ptr<ChunkQueue> StreamTable::find(std::uint16_t id) const {
    std::lock_guard lk(mutex);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.chunks;
}

bool StreamTable::queue_locked(std::deque<Due>& list, std::chrono::steady_clock::duration delay,
                               std::uint16_t id, std::uint64_t serial) {
    list.push_back(Due{std::chrono::steady_clock::now() + delay, id, serial});
    // True only for the call that turns the flag on, so at most one sweep is asked for at a time.
    return !std::exchange(sweeping_, true);
}

StreamTable::EndSeen StreamTable::ended(std::uint16_t id, End what, std::uint64_t serial) {
    std::lock_guard lk(mutex);
    auto it = streams_.find(id);
    if (it == streams_.end()) return {};
    Entry& e = it->second;
    // Copied before the switch, so a drop still hands back the stream's own queue and not the
    // shared closed one.
    EndSeen seen{e.chunks};
    switch (what) {
        case End::LocalFin: e.local_fin = true; break;
        case End::PeerFin: seen.end_of_data = !std::exchange(e.peer_fin, true); break;
        case End::Dropped:
            // The id was opened again since: the newer stream's entry stays untouched.
            if (e.serial != serial) return {};
            // Its queue goes with the stream; the entry only keeps the id taken meanwhile.
            e.chunks = dropped_queue();
            break;
    }
    const bool both = (e.local_fin && e.peer_fin) || what == End::Dropped;
    if (both && !e.forgetting) {
        e.forgetting = true;
        seen.start_sweep |= queue_locked(to_forget_, forget_delay_, id, e.serial);
    } else if (!e.forgetting && !e.bounded) {
        // An entry bounded here can later join to_forget_ as well; whichever time comes second
        // finds it gone and is skipped.
        e.bounded = true;
        seen.start_sweep |= queue_locked(to_bound_, half_closed_bound_, id, e.serial);
    }
    return seen;
}

std::optional<std::chrono::steady_clock::time_point> StreamTable::sweep(
    std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<ChunkQueue>> gone;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lk(mutex);
        for (auto* list : {&to_forget_, &to_bound_}) {
            while (!list->empty() && list->front().at <= now) {
                const Due due = list->front();
                list->pop_front();
                auto it = streams_.find(due.id);
                if (it == streams_.end() || it->second.serial != due.serial) continue;
                // Only collected here; the queues are closed once the lock is released.
                gone.push_back(std::move(it->second.chunks));
                streams_.erase(it);
            }
            if (!list->empty() && (!next || list->front().at < *next)) next = list->front().at;
        }
        // An entry that ends both ways while the sweep waits for a bound is due before it: with
        // nothing else to forget, the sweep looks again every second.
        if (next && to_forget_.empty()) next = std::min(*next, now + std::chrono::seconds(1));
        // Cleared under the lock that saw both lists empty, so the next end to be queued asks for
        // a new sweep.
        if (!next) sweeping_ = false;
    }
    for (auto& q : gone) q->close();
    return next;
}

// Leaves sweeping_ alone: a sweep still running finds both lists empty on its next call and ends
// itself.
void StreamTable::clear() {
    decltype(streams_) gone;
    {
        std::lock_guard lk(mutex);
        gone.swap(streams_);
        to_forget_.clear();
        to_bound_.clear();
    }
    for (auto& [id, e] : gone) e.chunks->close();
}

std::size_t StreamTable::size() const {
    std::lock_guard lk(mutex);
    return streams_.size();
}

bool StreamTable::contains(std::uint16_t id) const {
    std::lock_guard lk(mutex);
    return streams_.contains(id);
}

std::uint64_t StreamTable::insert(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks) {
    std::lock_guard lk(mutex);
    return insert_locked(id, std::move(chunks));
}

std::uint64_t StreamTable::insert_locked(std::uint16_t id, std::shared_ptr<ChunkQueue> chunks) {
    auto [it, fresh] = streams_.try_emplace(id);
    if (!fresh && it->second.chunks) it->second.chunks->close();
    // Assigning a whole Entry also resets the flags of a replaced one. Serials start at 1, so the
    // default 0 matches no entry.
    it->second = Entry{std::move(chunks), next_serial_++};
    return it->second.serial;
}

}  // namespace vintrel::proxy::amux
