// Re-reading the configuration file of a running instance: the reload itself and the loop that
// serves the reload channel.
#pragma once

#include "app/logger.h"
#include "app/runner.h"
#include "config/config.h"
#include "runtime/entry.h"

#include <memory>
#include <string_view>

namespace vintrel::runtime {

// Re-reads the configuration file and replaces the log settings, the rules, the DNS servers and
// hosts and every outbound handler; NoConfigFile when the instance has no file.
Task<std::expected<void, EngineError>> reload_runtime(std::shared_ptr<RuntimeEntry> entry);

// Serves requests on the reload channel; never ends on its own.
app::Runner reload_loop(std::shared_ptr<ReloadQueue> rx, std::shared_ptr<RuntimeEntry> entry);

// The configuration's log section as the log writer takes it; the defaults without one.
log::LogSettings log_settings_of(const config::InternalConfig& cfg);

// What the configuration's reader passed over or could not use, each with the file it is in; after
// the log output is set up, so that a start logs them too.
void log_config_warnings(const config::InternalConfig& cfg, std::string_view source);

}  // namespace vintrel::runtime
