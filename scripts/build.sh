#!/usr/bin/env bash
# Builds the interface (when present) and the programs and tests into build/.
# Usage: scripts/build.sh [extra cmake --build arguments]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
if [ -f "$ROOT/frontend/package.json" ]; then
  (cd "$ROOT/frontend" && npm run --silent build)
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_WERROR=ON >/dev/null
elif ! grep -q '^QS_WERROR:BOOL=ON$' "$BUILD/CMakeCache.txt"; then
  # A folder configured before the option existed: warnings stay errors here.
  cmake "$BUILD" -DQS_WERROR=ON >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" "$@"
