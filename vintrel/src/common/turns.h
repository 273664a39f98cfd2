// Turns on a shared event loop. A copy loop that has had its turn (moved its share of bytes without
// ever waiting) waits for its next one here, behind everything else the loop has ready: a new
// connection's accept, handshake and first answer never queue behind every running download's
// next turn, only behind one of them.
#pragma once

#include "common/proxy_stream.h"

#include <cstddef>

namespace vintrel::common {

// What one direction of a relay moves back to back before it lets the others run: a bound in bytes,
// so a turn costs about the same however the bytes come (many small reads or a few large ones).
inline constexpr std::size_t kTurnBytes = 256 << 10;

// Waits for the next turn. The waiting copy loops of one event loop go on in the order they came,
// one per pass of the loop, each pass after everything that became ready meanwhile (sockets,
// timers, posted work). Cancellation ends the wait at once (operation aborted).
Task<void> wait_turn();

}  // namespace vintrel::common
