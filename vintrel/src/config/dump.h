// A readable JSON view of the whole configuration record, for the runner's --dump: every inbound
// and outbound with its settings decoded by protocol. Passwords and VMess ids are masked.
#pragma once

#include <string>

#include "config/internal_config.h"

namespace vintrel::config {

std::string dump_config_json(const InternalConfig& config);

}  // namespace vintrel::config
