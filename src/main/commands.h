// The page's commands, as the command bridge hands them over: a name, JSON arguments and the
// calling window. Every command is answered exactly once, with null or a rejection text.
#pragma once

#include "main/app_handle.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velmorastride {

using CommandAnswer = std::expected<void, std::string>;  // null, or the rejection text
using CommandReply = std::function<void(CommandAnswer)>;

// Runs on the main thread. Shared state ("state") comes from the registry of the caller's
// application, never from the page. close_splashscreen answers later, from its task.
void dispatch_command(const WindowPtr& caller, std::string_view name, const nlohmann::json& args,
                      CommandReply reply);

// The command bridge's own rejection of a missing or ill-typed argument.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why);

}  // namespace velmorastride
