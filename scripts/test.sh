#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier: the C++ unit
# and integration tests (CTest; SFTP tests start their own sshd), then each
# tools/test-tier-*.sh in order (lint, fuzz, Vitest, browser, desktop,
# sanitizers, kill -9 faults, package).
# Exits non-zero when any tier fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
export QS_BUILD_DIR="$BUILD"
set -e
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
set +e

failed=()
passed=0
tier() {
  local name="$1"; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: ok"; passed=$((passed + 1)); else echo "=== $name: FAILED"; failed+=("$name"); fi
}

tier "c++ tests" ctest --test-dir "$BUILD" -j"$(nproc)" --output-on-failure --timeout 600
for script in "$ROOT"/tools/test-tier-*.sh; do
  [ -f "$script" ] || continue
  tier "$(basename "$script" .sh)" bash "$script"
done

[ ${#failed[@]} -gt 0 ] && echo "failed tiers: ${failed[*]}"
echo "tiers: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
