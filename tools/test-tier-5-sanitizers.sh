#!/usr/bin/env bash
# The C++ tests built with AddressSanitizer + UndefinedBehaviorSanitizer, in a
# build folder of their own that later runs reuse ($QS_ASAN_BUILD_DIR, default
# build-asan/; -Og with line tables only, which compiles about three times
# faster than -O1 -g and still names file and line in reports; no desktop
# program, no benchmarks). With QS_TSAN=1 also
# a ThreadSanitizer build ($QS_TSAN_BUILD_DIR, default build-tsan/) running
# the remote and engine tests.
#
# Every test program, and every program a test starts (quillstow-web), writes
# its sanitizer reports into one folder; the tier fails when a test fails or
# any report was written, and prints the reports. The only suppression is
# tools/lsan.supp (a leak inside libgettextpo, not ours).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"

# build <folder> <address|thread> [targets...]
build() {
  local dir=$1 kind=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" \
      -DQS_SANITIZE="$kind" -DQS_DESKTOP=OFF -DQS_BENCH=OFF -DQS_WERROR=ON >/dev/null
  elif ! grep -q '^QS_WERROR:BOOL=ON$' "$dir/CMakeCache.txt"; then
    cmake "$dir" -DQS_WERROR=ON >/dev/null
  fi
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" -j"$JOBS" "${targets[@]}"
}

# run <folder> <report folder> [ctest arguments...]
run() {
  local dir=$1 reports=$2
  shift 2
  local status=0
  ctest --test-dir "$dir" -j"$JOBS" --output-on-failure --timeout 900 "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for f in "$reports"/*; do
      echo "--- $f"
      head -n 80 "$f"
    done
    status=1
  fi
  return "$status"
}

failed=0

ASAN_BUILD="${QS_ASAN_BUILD_DIR:-$ROOT/build-asan}"
ASAN_REPORTS="$ASAN_BUILD/sanitizer-reports"
rm -rf "$ASAN_REPORTS"
mkdir -p "$ASAN_REPORTS"
# Set before the build too: test discovery runs the test programs.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$ASAN_REPORTS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$ASAN_REPORTS/ubsan"
export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
echo "--- AddressSanitizer + UndefinedBehaviorSanitizer: $ASAN_BUILD"
build "$ASAN_BUILD" address
run "$ASAN_BUILD" "$ASAN_REPORTS" || failed=1
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

if [ "${QS_TSAN:-0}" = 1 ]; then
  TSAN_BUILD="${QS_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
  TSAN_REPORTS="$TSAN_BUILD/sanitizer-reports"
  rm -rf "$TSAN_REPORTS"
  mkdir -p "$TSAN_REPORTS"
  export TSAN_OPTIONS="second_deadlock_stack=1:log_path=$TSAN_REPORTS/tsan"
  echo "--- ThreadSanitizer (remote and engine tests): $TSAN_BUILD"
  build "$TSAN_BUILD" thread remote_test engine_test
  run "$TSAN_BUILD" "$TSAN_REPORTS" -L '^(remote|engine)$' || failed=1
  unset TSAN_OPTIONS
fi

exit "$failed"
