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

// Whether an outbound of the list has the tag (a rule's target, say).
bool has_outbound(const std::vector<InternalOutbound>& outbounds, std::string_view tag);

// Adds what an external filter stands for. A failure is reported on standard output, not in the
// log, and the rule keeps whatever it holds.
void add_external_rule_or_report(InternalRule& rule, std::string_view filter);

}  // namespace vintrel::config
