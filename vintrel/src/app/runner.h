#pragma once

#include "common/proxy_stream.h"

#include <vector>

namespace vintrel::app {

// A task body that runs until its work ends; dropping it before it is started or cancelling the
// task that awaits it stops its work.
using Runner = Task<void>;
using Runners = std::vector<Runner>;

}  // namespace vintrel::app
