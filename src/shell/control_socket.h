// Test builds only: a Unix socket through which a test drives the real program. One JSON object
// per line in, one per line out:
//   {"op":"windows"}                                   -> {"ok":true,"value":{"main":{"visible":..,"title":..,"uri":..},..}}
//   {"op":"eval","window":"main","script":"return 1"}  -> the script's (awaited) value as JSON
//   {"op":"tray","item":"quit"}                        -> tray menu items, and "activate" for the double click
//   {"op":"close-request","window":"main"}             -> as if the window's close button was used
//   {"op":"journal"}                                   -> window operations so far, in order
//   {"op":"tray-icon"}                                 -> the path of the tray's current image
//   {"op":"snapshot","window":"main","path":"x.png"}   -> saves what the window's page shows
#pragma once

#include <string>

namespace velmorastride::shell {

class GtkShell;

// Listens at the path; does nothing in a build without the control socket.
void start_control_socket(GtkShell& shell, const std::string& path);

}  // namespace velmorastride::shell
