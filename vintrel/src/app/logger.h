// Log output: one call shape everywhere, the module path as target.
//   VLOG_INFO("vintrel::app::dispatcher", "[{}] {}", tag, addr);
// Lines go to a bounded background writer; nothing is written until install_logger has run once.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vintrel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// True when a line of this level would be kept (cheap: one atomic load).
bool enabled(Level level);
void write(Level level, std::string_view target, std::string message);

}  // namespace vintrel::log

#define VLOG_AT(level, target, ...)                                                 \
    do {                                                                            \
        if (::vintrel::log::enabled(level))                                         \
            ::vintrel::log::write(level, target, ::fmt::format(__VA_ARGS__));       \
    } while (0)
#define VLOG_TRACE(target, ...) VLOG_AT(::vintrel::log::Level::Trace, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(::vintrel::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(::vintrel::log::Level::Info, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(::vintrel::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG_AT(::vintrel::log::Level::Error, target, __VA_ARGS__)
