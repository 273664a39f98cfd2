#!/usr/bin/env bash
# The front end's production build, run by the desktop program's build when the front end's
# sources or its lock file change: its packages first (npm ci only when they are missing or the
# lock file changed), then Vite into the given folder, which the program embeds.
# Usage: scripts/build-web.sh WEB_FOLDER OUT_FOLDER
set -euo pipefail
web=$1
out=$2
if ! "$(dirname "$0")/web-packages.sh" "$web"; then
  echo "build-web.sh: installing the front end's packages (npm ci in $web) failed; without them" \
    "the program has no interface to embed" >&2
  exit 1
fi
cd "$web"
npx vite build --outDir "$out" --emptyOutDir --logLevel warn
# Vite leaves an unchanged page's time alone only sometimes; the build's record of this step is
# this file, so it is made new.
touch "$out/index.html"
