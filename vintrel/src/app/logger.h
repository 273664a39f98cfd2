// Log output: one call shape everywhere, the module path as target.
//   VLOG_INFO("vintrel::app::dispatcher", "[{}] {}", tag, addr);
// Lines are formatted on the calling thread and handed to a bounded background writer; nothing is
// kept until install_logger has run once in the process.
#pragma once

#include "common/error.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vintrel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };
enum class Output : std::uint8_t { Console = 0, File = 1 };

// The log section of a configuration as the writer needs it. `level` uses the configuration's
// numbering: 0 info, 1 trace, 2 debug, 3 warn, 4 error.
struct LogSettings {
    std::uint32_t level = 0;
    Output output = Output::Console;
    std::string output_file;
};

inline constexpr std::size_t kQueueCapacity = 128000;

// First call installs the process-wide set-up; later calls replace level and output in place.
// On failure (the file cannot be opened) the previous set-up stays in force.
Result<void> install_logger(const LogSettings& settings);

// Console lines go to standard error instead of standard output (used when standard output
// carries relayed bytes). Takes effect at the next install_logger.
void set_console_to_stderr(bool on);

// Blocks until every line queued so far has been written.
void flush();

// True when the output in force takes colour codes (a terminal, colour not turned off).
bool colored();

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
