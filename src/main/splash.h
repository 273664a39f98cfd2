// The splash window's end: the front end's first page asks for it once it has loaded.
#pragma once

#include "main/app_handle.h"

namespace velmorastride {

// Closes "splashscreen" when it still exists and shows "main". Runs on the asynchronous runtime.
void close_splashscreen(Window& caller);

}  // namespace velmorastride
