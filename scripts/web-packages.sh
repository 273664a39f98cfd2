#!/usr/bin/env bash
# Installs the front end's packages (npm ci) only when they are missing or the lock file has
# changed since the last install. npm ci wipes node_modules and fetches everything again: run every
# time, it made each start wait on the registry, and hang without a network.
# Usage: scripts/web-packages.sh [FOLDER] (default: web)
set -euo pipefail
folder=${1:-web}
[ -f "$folder/package-lock.json" ] || exit 0
# Inside node_modules, so that removing the packages removes the record of their install too.
stamp="$folder/node_modules/.installed-from-lock"
want=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
if [ -d "$folder/node_modules" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
(cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" >"$stamp"
