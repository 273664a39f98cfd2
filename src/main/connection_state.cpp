/*
 * Gives each connection state the fixed text that the page and the logs receive; a value outside
 * the enumeration reads as "Disconnected".
 */
#include "main/connection_state.h"

namespace velmorastride {

std::string_view state_name(ConnectionState state) {
    switch (state) {
        case ConnectionState::Connecting: return "Connecting";
        case ConnectionState::Connected: return "Connected";
        case ConnectionState::Disconnecting: return "Disconnecting";
        case ConnectionState::Disconnected: return "Disconnected";
    }
    return "Disconnected";
}

}  // namespace velmorastride
