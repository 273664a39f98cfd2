/*
 * Turns configured text into pieces of the internal model; nothing here keeps state between calls.
 * File names go through asset_path, which the GeoIP condition uses too, so both resolve against
 * the same asset location.
 */
#include "config/convert_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "config/external_rule.h"
#include "config/text.h"
#include "option/option.h"

namespace vintrel::config {

InternalLog internal_log(const std::optional<std::string>& level,
                         const std::optional<std::string>& output) {
    InternalLog log;
    if (level) {
        const auto& l = *level;
        // The match is case-sensitive, so "INFO" ends at Warn, while an unset level skips the
        // chain and keeps the level that InternalLog starts with.
        if (l == "info")
            log.level = InternalLogLevel::Info;
        else if (l == "trace")
            log.level = InternalLogLevel::Trace;
        else if (l == "debug")
            log.level = InternalLogLevel::Debug;
        else if (l == "error")
            log.level = InternalLogLevel::Error;
        else
            log.level = InternalLogLevel::Warn;
    }
    if (output && *output != "console") {
        log.output = InternalLogOutput::File;
        log.output_file = *output;
    }
    return log;
}

std::string asset_path(const std::string& path) {
    return join_asset_path(option::asset_location(), path);
}

InternalMmdb geoip_condition(const std::string& country_code) {
    return {asset_path("geo.mmdb"), country_code};
}

bool has_outbound(const std::vector<InternalOutbound>& outbounds, std::string_view tag) {
    return std::any_of(outbounds.begin(), outbounds.end(),
                       [&](const InternalOutbound& o) { return o.tag == tag; });
}

void add_external_rule_or_report(InternalRule& rule, std::string_view filter) {
    if (auto added = add_external_rule(rule, filter); !added) {
        // The error goes no further than this line: the caller gets no result and carries on with
        // the next filter or rule.
        std::fputs(fmt::format("load external rule failed: {}\n", added.error().message).c_str(),
                   stdout);
        // Flushed so that the message shows at once even when stdout is a buffered pipe or file.
        std::fflush(stdout);
    }
}

}  // namespace vintrel::config
