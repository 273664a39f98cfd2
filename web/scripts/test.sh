#!/usr/bin/env bash
# The front end's tests: unit tests (Vitest, fake shell), the production build, then the built page
# in Debian's headless chromium against the fake HTTPS service. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d node_modules ]; then
  echo "web/node_modules is missing: run scripts/setup.sh (it runs npm ci here)" >&2
  exit 1
fi
npx vitest run
npx vite build --logLevel warn
node --test --test-concurrency=1 tests/browser/
