// Loading the engine's configuration from a file or a text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/internal_config.h"

namespace vintrel::config {

// The file name's extension picks the reader: ".conf" (conf text) or ".json", compared exactly.
// A JSON file must be UTF-8; its reading or conversion error is returned as it is. Only a regular
// file of at most 16 MiB is read (common::read_regular_file); every error of the reading names
// the file.
Result<InternalConfig> config_from_file(const std::string& path);

// config_from_file in its steps, for a caller that reads the file elsewhere (the reload reads it
// away from the event loop): the reader that the extension picks (else "config files use
// extension .json or .conf", and the file is not opened), then the content read by it.
enum class ConfigFormat { Conf, Json };
Result<ConfigFormat> config_format_of(const std::string& path);
Result<InternalConfig> config_from_content(ConfigFormat format, std::string_view content);

// A text is read as JSON first; if that fails in any way it is read as conf text, and the conf
// reader's result (success or failure) is returned.
Result<InternalConfig> config_from_string(const std::string& text);

}  // namespace vintrel::config
