// The application's connection state as the page and the tray see it.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmorastride {

enum class ConnectionState : std::uint8_t {
    Connecting = 0,
    Connected = 1,
    Disconnecting = 2,
    Disconnected = 3,
};

// The text form: the payload of "state-update" and every log line that names a state.
std::string_view state_name(ConnectionState state);

// Connecting and Connected share one tray icon, Disconnecting and Disconnected the other.
inline bool shows_connected_icon(ConnectionState state) {
    return state == ConnectionState::Connecting || state == ConnectionState::Connected;
}

}  // namespace velmorastride
