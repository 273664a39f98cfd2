// Log output: one call shape everywhere, the module path as target.
//   VLOG_INFO("vintrel::app::dispatcher", "[{}] {}", tag, addr);
// The call and the level check live here, so that every floor can log; where the lines go is the
// sink's business, which the engine's log set-up (app/logger) installs. Until a sink is installed
// and a level set, every check says no and nothing is kept.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vintrel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Takes one line that passed the level check, formatted on the calling thread.
using Sink = void (*)(Level level, std::string_view target, std::string message);

// Both take effect at once for every thread; the sink stays installed for the life of the process.
void set_sink(Sink sink);
void set_level(Level level);

// True when a line of this level would be kept (one atomic load).
bool enabled(Level level);
void write(Level level, std::string_view target, std::string message);

}  // namespace vintrel::log

#define VLOG_AT(level, target, ...)                                           \
    do {                                                                      \
        if (::vintrel::log::enabled(level))                                   \
            ::vintrel::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define VLOG_TRACE(target, ...) VLOG_AT(::vintrel::log::Level::Trace, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(::vintrel::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(::vintrel::log::Level::Info, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(::vintrel::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG_AT(::vintrel::log::Level::Error, target, __VA_ARGS__)
