// Rule conditions taken from files outside the configuration: GeoIP databases ("mmdb:...") and
// domain-list files ("site:..."). Filters are "kind:code" (the kind's default file inside the asset
// folder) or "kind:file:code".
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/internal_config.h"

namespace vintrel::config {

struct ExternalRuleSource {
    std::string file;
    std::string code;
};

// Fails with "invalid external rule: " and the text unless it has two or three ":"-parts.
Result<ExternalRuleSource> parse_external_rule(std::string_view text,
                                               std::string_view default_file);

// Adds the conditions the filter stands for to `rule`. An mmdb filter only names the database; a
// site filter reads the domain list now, up to the first group whose code matches, and prints one
// "loaded ..." line to standard output. Unknown kinds and texts under four bytes add nothing.
Result<void> add_external_rule(InternalRule& rule, std::string_view filter);

}  // namespace vintrel::config
