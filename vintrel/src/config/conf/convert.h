// Conf text to the internal configuration record.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/conf/parser.h"
#include "config/internal_config.h"

namespace vintrel::config::conf {

// Never fails on its own; unknown protocols, group protocols and rule types are dropped silently.
InternalConfig conf_to_internal(const ConfConfig& conf);

// Fails only when the file cannot be opened or read (the OS error).
Result<InternalConfig> conf_from_file(const std::string& path);
Result<InternalConfig> conf_from_string(std::string_view text);

}  // namespace vintrel::config::conf
