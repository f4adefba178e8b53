#!/usr/bin/env bash
# Browser tests: Playwright driving Debian's Chromium against a real
# quillstow-web (from $QS_BUILD_DIR) with its own configuration folder.
# Screenshots land in tests/e2e/artifacts/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QS_BUILD_DIR="${QS_BUILD_DIR:-$ROOT/build}"
cd "$ROOT/tests/e2e"
if [ ! -d node_modules ]; then npm ci --no-audit --no-fund --loglevel=error; fi
if [ ! -x "$QS_BUILD_DIR/src/shell/quillstow-web" ]; then
  echo "quillstow-web is missing in $QS_BUILD_DIR; build it first" >&2
  exit 1
fi
# Every *.test.mjs here, so that a new test file cannot be left out.
exec timeout 900 node --test --test-reporter=tap ./*.test.mjs
