/*
 * Swaps the splash window for the main one; a missing splash is accepted, a missing main throws.
 */
#include "main/splash.h"

namespace velmorastride {

void close_splashscreen(Window& caller) {
    if (auto splash = caller.app().get_window("splashscreen")) splash->close();
    auto main = caller.app().get_window("main");
    if (!main) throw ShellError("no window main");
    main->show();
}

}  // namespace velmorastride
