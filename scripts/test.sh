#!/usr/bin/env bash
# The test command: set up the machine, build with sanitizers, run every suite in a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
if [ "${VINTREL_NO_NETNS:-}" = 1 ]; then
  ctest --preset dev "$@"
else
  # Nothing a test does can leave the machine: the namespace has only a loopback interface.
  unshare -n -- sh -c 'ip link set lo up && exec ctest --preset dev "$@"' ctest "$@"
fi
if [ "${VINTREL_NO_NETNS:-}" = 1 ]; then web/scripts/test.sh; else unshare -n -- sh -c 'ip link set lo up && exec web/scripts/test.sh'; fi
