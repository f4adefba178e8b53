#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier: the lint tier
# first (the quickest to fail), then the C++ unit and integration tests
# (CTest; SFTP tests start their own sshd), then each other
# tools/test-tier-*.sh in order (fuzz, Vitest, browser, desktop, sanitizers,
# kill -9 faults, package). Each tier's time is printed after it.
#
#   scripts/test.sh           every tier (what CI runs)
#   scripts/test.sh --quick   the inner loop: lint and the C++ tests only
#
# Exits non-zero when any tier fails.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
export QS_BUILD_DIR="$BUILD"
quick=0
[ "${1:-}" = "--quick" ] && quick=1
set -e
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
set +e

failed=()
passed=0
summary=()
tier() {
  local name="$1"; shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"; passed=$((passed + 1)); summary+=("$name ok $((SECONDS - start)) s")
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"; failed+=("$name"); summary+=("$name FAILED $((SECONDS - start)) s")
  fi
}

lint="$ROOT/tools/test-tier-0-lint.sh"
[ -f "$lint" ] && tier "$(basename "$lint" .sh)" bash "$lint"
tier "c++ tests" ctest --test-dir "$BUILD" -j"$(nproc)" --output-on-failure --timeout 600
if [ "$quick" = 0 ]; then
  for script in "$ROOT"/tools/test-tier-*.sh; do
    [ -f "$script" ] && [ "$script" != "$lint" ] || continue
    tier "$(basename "$script" .sh)" bash "$script"
  done
fi

printf '%s\n' "${summary[@]}"
[ ${#failed[@]} -gt 0 ] && echo "failed tiers: ${failed[*]}"
echo "tiers: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
