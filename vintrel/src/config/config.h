// Loading the engine's configuration from a file or a text.
#pragma once

#include <string>

#include "common/error.h"
#include "config/internal_config.h"

namespace vintrel::config {

// The file name's extension picks the reader: ".conf" (conf text) or ".json", compared exactly.
// JSON configuration is not supported by this build and fails with a clear error.
Result<InternalConfig> config_from_file(const std::string& path);

// A text is read as conf text (JSON would be tried first, but this build has no JSON reader).
Result<InternalConfig> config_from_string(const std::string& text);

}  // namespace vintrel::config
