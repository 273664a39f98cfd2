#!/usr/bin/env bash
# Runs the program: the desktop client when it is built and there is a display, else the engine
# serving the local HTTP proxy on 127.0.0.1:56784 from the example configuration. Installs only
# what building and running need (no test servers); a second run rebuilds only what changed (the
# build itself rebuilds the front end when its sources change).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The build configures itself again when a CMake file changes.
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
cmake --build --preset release
if [ -x build/release/src/velmorastride ] && [ "${VINTREL_ENGINE_ONLY:-}" != 1 ]; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec build/release/src/velmorastride "$@"
  fi
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): serving the engine alone" \
    "from ${1:-examples/local-proxy.conf}, as VINTREL_ENGINE_ONLY=1 does" >&2
fi
exec build/release/vintrel/vintrel -c "${1:-examples/local-proxy.conf}"
