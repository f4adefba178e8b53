#!/usr/bin/env bash
# Restore benchmark: 20,000 files of 16 KiB restored from a version folder
# into an empty folder, against the peer doing the same copy:
#   local   quillstow restore vs rsync -a           (goal: ratio <= 0.6)
#   sftp    quillstow restore vs rsync -a over ssh  (goal: ratio <= 1.0)
#   list    one folder of 100,000 entries as the restore browser lists it,
#           from a local version and over SFTP (goal: under a second each)
# Each restore is timed twice: the engine alone (bench/restore_bench) and the
# user's path (a quillstow-web of its own, driven over its bridge by
# bench/app_bench: StartRestore called, the event stream read until
# "restore:finished"; the version is made by a backup through the program
# first). Prints the median wall time of REPS runs of each and the ratio
# quillstow / peer (lower is better).
#
#   bench/run-restore.sh [build-dir] [which: local|sftp|list|all]
# The sftp case needs root (the test server creates its accounts) and
# sshpass. Data lives in $QS_BENCH_DATA (default /tmp/qs-bench-data).
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$HERE/build}
WHICH=${2:-all}
BIN=$BUILD/bench/restore_bench
app=$BUILD/bench/app_bench
web=$BUILD/src/shell/quillstow-web
for prog in "$BIN" "$app" "$web"; do
  [ -x "$prog" ] || { echo "missing $prog: build the restore_bench, app_bench and quillstow-web targets first" >&2; exit 1; }
done
DATA=${QS_BENCH_DATA:-/tmp/qs-bench-data}
REPS=${REPS:-3}
VERSION=$DATA/restore-version
OUT=$(mktemp -d /tmp/qs-bench-restore-XXXXXX)
STATE=""
WEB_WORK="$OUT"
# shellcheck source=web-path.sh
. "$HERE/bench/web-path.sh"
cleanup() {
  web_stop
  [ -n "$STATE" ] && { "$HERE/tools/sshd-test-server.sh" stop "$STATE" || true; rm -rf "$STATE"; }
  [ -n "${RHOME:-}" ] && rm -rf "$RHOME/qs-bench-restore" "$RHOME/qs-bench-wide" "$RHOME/qs-bench-app-restore"
  rm -rf "$OUT"
}
trap cleanup EXIT

if [ ! -f "$VERSION/.complete" ]; then
  echo "making 20,000 files of 16 KiB in $VERSION ..." >&2
  rm -rf "$VERSION"
  "$BIN" make "$VERSION" 20000 200 16384
  touch "$VERSION/.complete"
fi

seconds() {  # seconds <command...>: wall time of the command, which must succeed
  local t0 t1
  t0=$(date +%s%N)
  "$@" >"$OUT/last.log" 2>&1 || { echo "failed: $*" >&2; cat "$OUT/last.log" >&2; exit 1; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# compare <label> <quillstow command> <peer command> <branch id>: shell
# words, each completed by the fresh folder it restores into; the branch
# (of the running quillstow-web) is restored the user's way into a folder.
compare() {
  local label=$1 qs=$2 peer=$3 branch=$4 i q=() p=() a=() line
  for i in $(seq "$REPS"); do
    rm -rf "$OUT/q" "$OUT/p" "$OUT/a"
    sync
    p+=("$(seconds eval "$peer $OUT/p/")")
    sync
    q+=("$(seconds eval "$qs $OUT/q")")
    sync
    line=$("$app" restore "$web_url" "$branch" "$OUT/a") || { echo "restore through quillstow-web failed" >&2; exit 1; }
    a+=("$(echo "$line" | field seconds)")
  done
  rm -rf "$OUT/q" "$OUT/p" "$OUT/a"
  local qm pm am
  qm=$(printf '%s\n' "${q[@]}" | median)
  pm=$(printf '%s\n' "${p[@]}" | median)
  am=$(printf '%s\n' "${a[@]}" | median)
  echo "$label, 20000 x 16 KiB, engine only: quillstow ${qm}s  peer ${pm}s  ratio $(ratio "$qm" "$pm")"
  echo "$label, 20000 x 16 KiB, user's path ($(stream_note "$line")): quillstow ${am}s  peer ${pm}s  ratio $(ratio "$am" "$pm")"
}

# A job of the running quillstow-web whose current folder holds the version
# (made by one backup through the program); prints its branch id.
# Arguments: the destination, then app_bench job's options.
version_job() {
  local dst=$1 job
  shift
  job=$("$app" job "$web_url" "$VERSION" "$dst" --workers 3 "$@") || exit 1
  app_run "$job" >/dev/null
  echo "$job"
}

if [ "$WHICH" = local ] || [ "$WHICH" = all ]; then
  web_start
  job=$(version_job "$OUT/app-dst")
  compare "restore from a local version (peer rsync -a)" "$BIN local $VERSION" "rsync -a $VERSION/" "$job"
  web_stop
fi

start_server() {
  [ -n "$STATE" ] && return 0
  STATE=$(mktemp -d /tmp/qs-bench-sshd-XXXXXX)
  PORT=$("$HERE/tools/sshd-test-server.sh" start "$STATE")
  RHOME=$(getent passwd qstest | cut -d: -f6)
  rm -rf "$RHOME/qs-bench-restore"
  cp -a "$VERSION" "$RHOME/qs-bench-restore"
  chown -R qstest: "$RHOME/qs-bench-restore"
}

if [ "$WHICH" = sftp ] || [ "$WHICH" = all ]; then
  start_server
  export SSHPASS=qstest-pass
  SSH_CMD="ssh -p $PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
  web_start
  job=$(version_job qs-bench-app-restore --sftp 127.0.0.1 "$PORT" qstest qstest-pass)
  compare "restore from an SFTP version (peer rsync over ssh)" \
    "$BIN sftp $PORT qstest qstest-pass $STATE/known_hosts qs-bench-restore" \
    "sshpass -e rsync -a -e \"$SSH_CMD\" qstest@127.0.0.1:qs-bench-restore/" "$job"
  web_stop
fi

if [ "$WHICH" = list ] || [ "$WHICH" = all ]; then
  WIDE=$DATA/restore-wide
  if [ ! -f "$WIDE/.complete" ]; then
    echo "making a folder of 100,000 files in $WIDE ..." >&2
    rm -rf "$WIDE"
    "$BIN" make "$WIDE" 100000 1 0
    touch "$WIDE/.complete"
  fi
  start_server
  rm -rf "$RHOME/qs-bench-wide"
  cp -a "$WIDE" "$RHOME/qs-bench-wide"
  chown -R qstest: "$RHOME/qs-bench-wide"
  # seconds: connecting included; listing: with the connection open, as the
  # browser lists every folder after the first.
  l=() s=() o=()
  for i in $(seq "$REPS"); do
    l+=("$("$BIN" list-local "$WIDE" d0 | sed -n 's/.*seconds=//p')")
    line=$("$BIN" list-sftp "$PORT" qstest qstest-pass "$STATE/known_hosts" qs-bench-wide d0)
    s+=("$(echo "$line" | sed -n 's/.*seconds=//p')")
    o+=("$(echo "$line" | sed -n 's/.*listing=\([0-9.]*\).*/\1/p')")
  done
  echo "one folder of 100000 entries, browser listing: local $(printf '%s\n' "${l[@]}" | median)s  sftp $(printf '%s\n' "${s[@]}" | median)s connecting included, $(printf '%s\n' "${o[@]}" | median)s with the connection open  (goal: under 1 s each)"
  rm -rf "$RHOME/qs-bench-wide"
fi
