#!/usr/bin/env bash
# The test command: set up the machine, build the front end and the sanitizer build, then run every
# suite in a private network namespace that has only a loopback interface.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The desktop program embeds the built front end, so it is built first.
(cd web && npx vite build --logLevel warn)
cmake --preset dev >/dev/null
cmake --build --preset dev

isolated() {
  if [ "${VINTREL_NO_NETNS:-}" = 1 ]; then
    "$@"
  else
    # Nothing a test does can leave the machine.
    unshare -n -- sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  fi
}

status=0
isolated ctest --preset dev "$@" || status=$?
isolated web/scripts/test.sh || status=$?
exit $status
