// Loading the engine's configuration from a file or a text.
#pragma once

#include <string>

#include "common/error.h"
#include "config/internal_config.h"

namespace vintrel::config {

// The file name's extension picks the reader: ".conf" (conf text) or ".json", compared exactly.
// A JSON file must be UTF-8; its reading or conversion error is returned as it is.
Result<InternalConfig> config_from_file(const std::string& path);

// A text is read as JSON first; if that fails in any way it is read as conf text, and the conf
// reader's result (success or failure) is returned.
Result<InternalConfig> config_from_string(const std::string& text);

}  // namespace vintrel::config
