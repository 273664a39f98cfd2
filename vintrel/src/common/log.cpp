/*
 * Holds the process-wide level and sink in two atomics, so logging takes no lock here.
 */
#include "common/log.h"

#include <atomic>
#include <utility>

namespace vintrel::log {

namespace {

std::atomic<Level> g_level{Level::Off};
std::atomic<Sink> g_sink{nullptr};

}  // namespace

void set_sink(Sink sink) {
    // Pairs with the acquire in write(): a thread that sees the sink also sees what was set up
    // before it.
    g_sink.store(sink, std::memory_order_release);
}

void set_level(Level level) {
    g_level.store(level);
}

bool enabled(Level level) {
    return level >= g_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string message) {
    if (auto sink = g_sink.load(std::memory_order_acquire)) sink(level, target, std::move(message));
}

}  // namespace vintrel::log
