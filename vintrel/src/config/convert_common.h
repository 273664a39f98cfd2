// Pieces that the conf and the JSON conversion share, so that both readers agree on them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/internal_config.h"

namespace vintrel::config {

// Used when a configuration names no DNS server.
inline constexpr std::string_view kDefaultDnsServer = "1.1.1.1";

// "trace", "debug", "info" and "error" by name, any other level text warn, no level info; an
// output other than "console" is the path of a log file (an empty one too).
InternalLog internal_log(const std::optional<std::string>& level,
                         const std::optional<std::string>& output);

// A file the configuration names: used as it is when absolute, else inside the asset folder.
std::string asset_path(const std::string& path);

// The GeoIP condition on "geo.mmdb" in the asset folder; the code is kept as written.
InternalMmdb geoip_condition(const std::string& country_code);

// Adds what an external filter stands for. A failure is reported on standard output, not in the
// log, and the rule keeps whatever it holds.
void add_external_rule_or_report(InternalRule& rule, std::string_view filter);

// The most a configuration file may hold: a conf or JSON file larger than this is no
// configuration (a link to a log or an image by mistake), and reading it would only cost memory.
inline constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;

// The whole content of a configuration file, or why not: only a regular file (or a link to one)
// of at most kMaxConfigFileSize bytes is read. A FIFO, a device or a folder in its place is
// refused before anything is read from it, so no reader waits on one or reads it without end.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace vintrel::config
