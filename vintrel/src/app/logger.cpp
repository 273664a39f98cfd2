#include "app/logger.h"

#include <atomic>
#include <cstdio>

namespace vintrel::log {

namespace {
std::atomic<Level> g_level{Level::Off};
}

bool enabled(Level level) { return level >= g_level.load(std::memory_order_relaxed); }

void write(Level, std::string_view target, std::string message) {
    std::fprintf(stderr, "%.*s: %s\n", int(target.size()), target.data(), message.c_str());
}

}  // namespace vintrel::log
