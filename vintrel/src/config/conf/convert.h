// Conf text to the internal configuration record.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/conf/parser.h"
#include "config/internal_config.h"

namespace vintrel::config::conf {

// Never fails on its own; unknown protocols, group protocols and rule types are dropped. What the
// parser and the conversion passed over, and every rule whose outbound does not exist, is in the
// record's warnings, by line.
InternalConfig conf_to_internal(const ConfConfig& conf);

Result<InternalConfig> conf_from_string(std::string_view text);

}  // namespace vintrel::config::conf
