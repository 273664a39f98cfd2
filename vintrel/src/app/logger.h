// The engine's log writer: the sink behind the log call of common/log.h. Lines are formatted on
// the calling thread and handed to a bounded background writer; nothing is kept until
// install_logger has run once in the process.
#pragma once

#include "common/error.h"
#include "common/log.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vintrel::log {

enum class Output : std::uint8_t { Console = 0, File = 1 };

// The log section of a configuration as the writer needs it. `level` uses the configuration's
// numbering: 0 info, 1 trace, 2 debug, 3 warn, 4 error.
struct LogSettings {
    std::uint32_t level = 0;
    Output output = Output::Console;
    std::string output_file;
};

inline constexpr std::size_t kQueueCapacity = 128000;

namespace detail {
class Writer;
}

// A log set-up made but not yet in force: its output is open (a file created where it was
// missing) and its writer thread runs. Dropping it unused closes the output again.
class PreparedLogger {
public:
    PreparedLogger(std::shared_ptr<detail::Writer> writer, Level level);
    PreparedLogger(PreparedLogger&&) noexcept;
    PreparedLogger& operator=(PreparedLogger&&) noexcept;
    ~PreparedLogger();

private:
    friend void apply_logger(PreparedLogger prepared);
    std::shared_ptr<detail::Writer> writer_;
    Level level_;
};

// The first step of install_logger, which can fail and changes nothing: opens the output. A log
// file must be a regular file (or a link to one) or a new one; anything else at its name (a FIFO,
// a device, a folder) is refused at once, with the file's name, never waited on.
Result<PreparedLogger> prepare_logger(const LogSettings& settings);
// The second, which cannot fail: puts the set-up in force in place of the one before it.
void apply_logger(PreparedLogger prepared);

// Both steps. First call installs the process-wide set-up; later calls replace level and output in
// place. On failure (the file cannot be opened) the previous set-up stays in force.
Result<void> install_logger(const LogSettings& settings);

// Console lines go to standard error instead of standard output (used when standard output
// carries relayed bytes). Takes effect at the next install_logger.
void set_console_to_stderr(bool on);

// Blocks until every line queued so far has been written.
void flush();

// True when the output in force takes colour codes (a terminal, colour not turned off).
bool colored();

}  // namespace vintrel::log
