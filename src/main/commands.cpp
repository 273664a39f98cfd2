/*
 * Matches a page command by name and hands it to the connection control, the configuration writer
 * or the splash screen, then turns the outcome into a reply.
 */
#include "main/commands.h"

#include "app/logger.h"

#include "main/config_file.h"
#include "main/connection.h"
#include "main/splash.h"

namespace velmorastride {

// The key comes first in the text: command "set_config" and key "config" give "invalid args
// `config` for command `set_config`: ...".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

void dispatch_command(const WindowPtr& caller, std::string_view name, const nlohmann::json& args,
                      CommandReply reply) {
    auto& registry = caller->app().registry();
    if (name == "start_vpn" || name == "stop_vpn" || name == "get_state") {
        auto control = registry.get<ConnectionControl>();
        auto state = registry.get<VintrelProxy>();
        if (name == "start_vpn")
            control->start_vpn(caller, state);
        else if (name == "stop_vpn")
            control->stop_vpn(caller, state);
        else
            control->get_state(caller, state);
        // Null means only that the request was taken: connecting and disconnecting go on in tasks,
        // and the page learns the state from "state-update" events.
        reply({});
        return;
    }
    if (name == "set_config") {
        // Arguments that are not an object, such as null, are rejected like an object without the
        // key.
        const auto it = args.is_object() ? args.find("config") : args.end();
        if (!args.is_object() || it == args.end()) {
            reply(std::unexpected(
                invalid_args(name, "config", "command set_config missing required key config")));
            return;
        }
        if (!it->is_string()) {
            // The number 5 gives "invalid type: number, expected a string".
            reply(std::unexpected(
                invalid_args(name, "config",
                             fmt::format("invalid type: {}, expected a string", it->type_name()))));
            return;
        }
        // The file is written before the reply goes out, so a start_vpn sent after a successful
        // answer uses the new node.
        reply(set_config(it->get_ref<const std::string&>()));
        return;
    }
    if (name == "close_splashscreen") {
        caller->app().spawn_task([caller, reply = std::move(reply)] {
            // A failure ends only this task; the page's call then stays unanswered.
            try {
                close_splashscreen(*caller);
                reply({});
            } catch (const std::exception& e) {
                VLOG_ERROR("velmorastride", "[close_splashscreen] ended: {}", e.what());
            }
        });
        // The reply now belongs to the task, so control must not reach the rejection below.
        return;
    }
    reply(std::unexpected(fmt::format("command {} not found", name)));
}

}  // namespace velmorastride
