#!/usr/bin/env bash
# Builds the exclude-pattern fuzzer (libFuzzer, clang-14, ASan + UBSan) and
# runs it briefly from the seed corpus. Exits non-zero on a crash, a
# sanitizer report, a hang or a build failure.
# Usage: tools/test-tier-1-fuzz.sh [seconds, default 30]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}/fuzz"
SECONDS_TO_RUN="${1:-30}"
CXX="${FUZZ_CXX:-clang++-14}"
mkdir -p "$BUILD/corpus"
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT/src" "$ROOT/src/filter/matcher.cc" "$ROOT/src/common/text.cc" "$ROOT/tests/fuzz/matcher_fuzz.cc" \
  -o "$BUILD/matcher_fuzz"
cd "$BUILD"
# New inputs go to the working corpus in the build folder; the seeds in the
# repository stay as they are.
# libFuzzer's progress goes to a log; its last lines are shown either way.
status=0
./matcher_fuzz -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 corpus "$ROOT/tests/fuzz/matcher_corpus" >fuzz.log 2>&1 || status=$?
if [ "$status" -ne 0 ]; then tail -n 60 fuzz.log; else grep -E '^(Done|stat::number_of_executed_units)' fuzz.log || tail -n 3 fuzz.log; fi
exit "$status"
