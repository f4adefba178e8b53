#!/usr/bin/env bash
# The C++ sources' names: every translation unit of src/, tests/ and bench/
# (and the project headers they include), and the fuzz target built outside
# the build, must follow the naming rule in .clang-tidy. Fails on any finding, naming the identifier and its place.
# Needs a configured build (its compile_commands.json).
#
#   tools/lint/cxx_naming.sh [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-${QS_BUILD_DIR:-$ROOT/build}}"
RUN="$(command -v run-clang-tidy-16 || true)"
TIDY="$(command -v clang-tidy-16 || true)"
[ -n "$RUN" ] && [ -n "$TIDY" ] || { echo "c++ names: clang-tidy-16 is needed" >&2; exit 1; }
[ -f "$BUILD/compile_commands.json" ] || { echo "c++ names: $BUILD/compile_commands.json is missing (configure the build first)" >&2; exit 1; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# -w: the compiler's own warnings belong to the build, not to this check.
if ! "$RUN" -clang-tidy-binary "$TIDY" -p "$BUILD" -j "$(nproc)" -quiet -extra-arg=-w \
    "^$ROOT/(src|tests|bench)/" >"$log" 2>&1; then
  grep -E "error:|warning:" "$log" | grep -v "^clang-tidy" | sort -u >&2 || cat "$log" >&2
  echo "c++ names: the names above break the rule in .clang-tidy" >&2
  exit 1
fi
"$TIDY" -quiet "$ROOT/tests/fuzz/matcher_fuzz.cc" -- -std=c++20 -I"$ROOT/src" -w 2>/dev/null
echo "c++ names: every name follows .clang-tidy"
