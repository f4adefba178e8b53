#!/usr/bin/env bash
# S3 destination against rclone's S3 backend, on one local Ceph gateway
# (tools/s3-test-server.sh, BlueStore on a sparse file), in one go:
#   1. first upload of 20,000 files of 16 KiB    quillstow vs rclone sync --transfers N
#   2. the same run again with nothing to do      quillstow vs rclone sync --transfers N
#   3. one file of 2 GiB                           quillstow vs rclone sync --transfers N
#   4. (which=many) peak memory of a run with nothing to do over QS_BENCH_MANY
#      objects (default 200,000) and over a quarter of them, against rclone
#      sync --dry-run over the same objects; the difference of the two sizes
#      gives each tool's memory per object; QS_BENCH_ALSO=<s3_bench binary>
#      measures another build (an older one, say) on the same runs
# N is the job's copy workers (QS_BENCH_WORKERS, default 5). Prints each wall
# time, quillstow's requests and peak memory, and the ratio quillstow / rclone
# (lower is better).
#
#   bench/run-s3.sh [build-dir] [which: tree|big|many|all]
# Data lives in $QS_BENCH_DATA (default /tmp/qs-bench-data) and is reused
# (the same trees as bench/run-remote.sh).
set -euo pipefail

HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$HERE/build}
WHICH=${2:-all}
BIN=$BUILD/bench/s3_bench
[ -x "$BIN" ] || { echo "build s3_bench first (cmake --build $BUILD --target s3_bench)" >&2; exit 1; }
command -v rclone >/dev/null || { echo "rclone is needed" >&2; exit 1; }
DATA=${QS_BENCH_DATA:-/tmp/qs-bench-data}
WORKERS=${QS_BENCH_WORKERS:-5}
STATE=$(mktemp -d /tmp/qs-bench-s3-XXXXXX)
cleanup() {
  "$HERE/tools/s3-test-server.sh" stop "$STATE" >/dev/null 2>&1 || true
  rm -rf "$STATE"
}
trap cleanup EXIT
eval "$("$HERE/tools/s3-test-server.sh" start "$STATE" bluestore)"
# rclone reads AWS_CA_BUNDLE as a file of its own to load; the gateway is http.
unset AWS_CA_BUNDLE
RCONF=$STATE/rclone.conf
cat >"$RCONF" <<CONF
[gw]
type = s3
provider = Ceph
endpoint = $QS_S3_ENDPOINT
access_key_id = $QS_S3_ACCESS_KEY
secret_access_key = $QS_S3_SECRET_KEY
CONF
RCLONE=(rclone --config "$RCONF" --transfers "$WORKERS")
"${RCLONE[@]}" mkdir gw:qs-bench

# shellcheck source=fixtures.sh
. "$HERE/bench/fixtures.sh"
qs_run() { "$BIN" run "$1" "$QS_S3_ENDPOINT" "$QS_S3_ACCESS_KEY" "$QS_S3_SECRET_KEY" qs-bench "$2" "$WORKERS"; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

run_tree() {
  make_tree
  time_it RCLONE_FIRST "${RCLONE[@]}" sync "$DATA/tree" gw:qs-bench/rclone-tree
  local out
  out=$(qs_run "$DATA/tree" qs-tree)
  QS_FIRST=$(echo "$out" | field seconds)
  echo "quillstow first: $out"
  time_it RCLONE_NOOP "${RCLONE[@]}" sync "$DATA/tree" gw:qs-bench/rclone-tree
  out=$(qs_run "$DATA/tree" qs-tree)
  QS_NOOP=$(echo "$out" | field seconds)
  echo "quillstow no change: $out"
  echo "first upload, 20000 x 16 KiB: quillstow ${QS_FIRST}s  rclone ${RCLONE_FIRST}s  ratio $(ratio "$QS_FIRST" "$RCLONE_FIRST")"
  echo "nothing to do, 20000 objects: quillstow ${QS_NOOP}s  rclone ${RCLONE_NOOP}s  ratio $(ratio "$QS_NOOP" "$RCLONE_NOOP")"
}

run_big() {
  make_big
  time_it RCLONE_BIG "${RCLONE[@]}" sync "$DATA/big" gw:qs-bench/rclone-big
  local out
  out=$(qs_run "$DATA/big" qs-big)
  QS_BIG=$(echo "$out" | field seconds)
  echo "quillstow 2 GiB: $out"
  echo "one file of 2 GiB:            quillstow ${QS_BIG}s  rclone ${RCLONE_BIG}s  ratio $(ratio "$QS_BIG" "$RCLONE_BIG")"
}

# Files of 1-64 bytes, 1,000 to a folder, numbered from $2 up to $3.
add_many() {
  local dir=$1 from=$2 to=$3 i d
  for ((d = from / 1000; d < to / 1000; d++)); do
    mkdir -p "$dir/m$d"
    for ((i = 0; i < 1000; i++)); do printf '%*s' $(((d * 1000 + i) % 64 + 1)) x >"$dir/m$d/f$i"; done
  done
}

peak_kb() { /usr/bin/time -f '%M' -o "$STATE/time.out" "$@" >/dev/null 2>&1 && cat "$STATE/time.out"; }

run_many() {
  local total=${QS_BENCH_MANY:-200000}
  local small=$((total / 4))
  local src=$STATE/many out n
  local -A QS_KB RC_KB ALSO_KB
  add_many "$src" 0 "$small"
  for n in "$small" "$total"; do
    [ "$n" = "$total" ] && add_many "$src" "$small" "$total"
    out=$(qs_run "$src" qs-many)
    echo "quillstow upload to $n objects: $out"
    out=$(qs_run "$src" qs-many)
    echo "quillstow no change, $n objects: $out"
    QS_KB[$n]=$(echo "$out" | field peak_rss_kb)
    if [ -n "${QS_BENCH_ALSO:-}" ]; then
      out=$("$QS_BENCH_ALSO" run "$src" "$QS_S3_ENDPOINT" "$QS_S3_ACCESS_KEY" "$QS_S3_SECRET_KEY" qs-bench qs-many "$WORKERS")
      echo "other build no change, $n objects: $out"
      ALSO_KB[$n]=$(echo "$out" | field peak_rss_kb)
    fi
    # rclone reads the same objects (it keeps times in the same metadata):
    # a dry run lists and compares every object and changes nothing.
    RC_KB[$n]=$(peak_kb "${RCLONE[@]}" sync --dry-run "$src" gw:qs-bench/qs-many)
    echo "rclone no change, $n objects: peak_rss_kb=${RC_KB[$n]}"
  done
  local qs_slope rc_slope
  qs_slope=$(awk -v a="${QS_KB[$total]}" -v b="${QS_KB[$small]}" -v n=$((total - small)) 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
  rc_slope=$(awk -v a="${RC_KB[$total]}" -v b="${RC_KB[$small]}" -v n=$((total - small)) 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
  echo "no change, peak memory: quillstow $((QS_KB[$small] / 1024)) MiB at $small, $((QS_KB[$total] / 1024)) MiB at $total (${qs_slope} B/object)"
  echo "                        rclone    $((RC_KB[$small] / 1024)) MiB at $small, $((RC_KB[$total] / 1024)) MiB at $total (${rc_slope} B/object)"
  echo "                        ratio at $total: $(ratio "${QS_KB[$total]}" "${RC_KB[$total]}")"
  if [ -n "${QS_BENCH_ALSO:-}" ]; then
    echo "                        other build $((ALSO_KB[$small] / 1024)) MiB at $small, $((ALSO_KB[$total] / 1024)) MiB at $total ($(awk -v a="${ALSO_KB[$total]}" -v b="${ALSO_KB[$small]}" -v n=$((total - small)) 'BEGIN { printf "%.0f", (a - b) * 1024 / n }') B/object)"
  fi
}

case "$WHICH" in
  tree) run_tree ;;
  big) run_big ;;
  many) run_many ;;
  all) run_tree; run_big ;;
  *) echo "which: tree|big|many|all" >&2; exit 2 ;;
esac
