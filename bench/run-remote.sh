#!/usr/bin/env bash
# SFTP destination against its peers, on the local test sshd, in one go:
#   1. first upload of 20,000 files of 16 KiB    quillstow vs rsync -a --delete over ssh
#   2. the same run again with nothing to do      quillstow vs rsync over ssh
#      and after 1 % of the files changed
#   3. one file of 2 GiB                           quillstow vs OpenSSH sftp put
#   4. REPEAT_RUNS (100) runs in one quillstow-web, 1 % of the tree changed
#      before each: its resident memory after the 10th and the last run
# Cases 1 and 2 are measured twice: the engine alone (bench/remote_bench) and
# the user's path through quillstow-web (bench/app_bench; see web-path.sh).
# Cases 1 and 2 are repeated REPS (3) times, each from an empty server
# folder, and their medians printed.
# Prints each wall time and the ratio quillstow / peer (lower is better).
#
#   bench/run-remote.sh [build-dir] [which: tree|big|repeat|all]
# Needs root (the test server creates its accounts), sshpass, rsync, sftp.
# Data lives in $QS_BENCH_DATA (default /tmp/qs-bench-data) and is reused.
set -euo pipefail

HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$HERE/build}
WHICH=${2:-all}
BIN=$BUILD/bench/remote_bench
[ -x "$BIN" ] || { echo "build remote_bench first (cmake --build $BUILD --target remote_bench)" >&2; exit 1; }
app=$BUILD/bench/app_bench
web=$BUILD/src/shell/quillstow-web
[ -x "$app" ] && [ -x "$web" ] || { echo "build app_bench and quillstow-web first" >&2; exit 1; }
DATA=${QS_BENCH_DATA:-/tmp/qs-bench-data}
STATE=$(mktemp -d /tmp/qs-bench-sshd-XXXXXX)
WEB_WORK=$STATE
# shellcheck source=web-path.sh
. "$HERE/bench/web-path.sh"
USER_NAME=qstest
export SSHPASS=qstest-pass

PORT=$("$HERE/tools/sshd-test-server.sh" start "$STATE")
cleanup() {
  web_stop
  "$HERE/tools/sshd-test-server.sh" stop "$STATE" || true
  rm -rf "$STATE"
  rm -rf "$RHOME"/qs-bench-* 2>/dev/null || true
}
RHOME=$(getent passwd "$USER_NAME" | cut -d: -f6)
trap cleanup EXIT

SSH_CMD="ssh -p $PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"

# shellcheck source=fixtures.sh
. "$HERE/bench/fixtures.sh"
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One round of the tree cases: every tool from an empty server folder, then
# with nothing to do, then after 1 % of the files changed. Appends each
# time to the arrays below.
tree_round() {
  rm -rf "$RHOME"/qs-bench-rsync "$RHOME"/qs-bench-qs "$RHOME"/qs-bench-app
  sync
  local t first noop changed job
  time_it t sshpass -e rsync -a --delete -e "$SSH_CMD" "$DATA/tree/" "$USER_NAME@127.0.0.1:qs-bench-rsync/"; RSYNC_FIRST+=("$t")
  sync
  time_it t "$BIN" run "$DATA/tree" "$PORT" "$USER_NAME" "$SSHPASS" qs-bench-qs 5; QS_FIRST+=("$t")
  time_it t sshpass -e rsync -a --delete -e "$SSH_CMD" "$DATA/tree/" "$USER_NAME@127.0.0.1:qs-bench-rsync/"; RSYNC_NOOP+=("$t")
  time_it t "$BIN" run "$DATA/tree" "$PORT" "$USER_NAME" "$SSHPASS" qs-bench-qs 5; QS_NOOP+=("$t")
  FILES_ON_SERVER=$(find "$RHOME/qs-bench-qs" -type f | wc -l)
  web_start
  job=$(app_job "$DATA/tree" qs-bench-app --sftp 127.0.0.1 "$PORT" "$USER_NAME" "$SSHPASS")
  first=$(app_run "$job")
  noop=$(app_run "$job")
  # 1 % of the files changes (new content, same size): each tool's copy is
  # up to date before, so each sees the same 200 changed files.
  local changed_list
  changed_list=$(find "$DATA/tree" -type f -name 'f*' | sort | awk -v r="$1" 'NR % 100 == 7 + r')
  while read -r f; do head -c 16384 /dev/urandom >"$f"; done <<<"$changed_list"
  time_it t sshpass -e rsync -a --delete -e "$SSH_CMD" "$DATA/tree/" "$USER_NAME@127.0.0.1:qs-bench-rsync/"; RSYNC_CHANGED+=("$t")
  time_it t "$BIN" run "$DATA/tree" "$PORT" "$USER_NAME" "$SSHPASS" qs-bench-qs 5; QS_CHANGED+=("$t")
  changed=$(app_run "$job")
  web_stop
  APP_FIRST+=("$(echo "$first" | field seconds)")
  APP_NOOP+=("$(echo "$noop" | field seconds)")
  APP_CHANGED+=("$(echo "$changed" | field seconds)")
  LAST_FIRST=$first LAST_NOOP=$noop LAST_CHANGED=$changed
}

run_tree() {
  make_tree
  RSYNC_FIRST=() QS_FIRST=() RSYNC_NOOP=() QS_NOOP=() RSYNC_CHANGED=() QS_CHANGED=() APP_FIRST=() APP_NOOP=() APP_CHANGED=()
  local reps=${REPS:-3} i
  for ((i = 0; i < reps; i++)); do tree_round "$i"; done
  local rf qf rn qn rc qc af an ac
  rf=$(median "${RSYNC_FIRST[@]}") qf=$(median "${QS_FIRST[@]}") af=$(median "${APP_FIRST[@]}")
  rn=$(median "${RSYNC_NOOP[@]}") qn=$(median "${QS_NOOP[@]}") an=$(median "${APP_NOOP[@]}")
  rc=$(median "${RSYNC_CHANGED[@]}") qc=$(median "${QS_CHANGED[@]}") ac=$(median "${APP_CHANGED[@]}")
  echo "medians of $reps rounds; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "first upload, 20000 x 16 KiB: quillstow ${qf}s  rsync/ssh ${rf}s  (files on server: $FILES_ON_SERVER)  ratio $(ratio "$qf" "$rf")"
  echo "nothing to do, 20000 files:   quillstow ${qn}s  rsync/ssh ${rn}s  ratio $(ratio "$qn" "$rn")"
  echo "first upload, user's path ($(stream_note "$LAST_FIRST")): quillstow ${af}s  rsync/ssh ${rf}s  ratio $(ratio "$af" "$rf")"
  echo "nothing to do, user's path ($(stream_note "$LAST_NOOP")): quillstow ${an}s  rsync/ssh ${rn}s  ratio $(ratio "$an" "$rn")"
  echo "1 % changed (200 files), 20000 files: quillstow ${qc}s  rsync/ssh ${rc}s  ratio $(ratio "$qc" "$rc")"
  echo "1 % changed, user's path ($(stream_note "$LAST_CHANGED")): quillstow ${ac}s  rsync/ssh ${rc}s  ratio $(ratio "$ac" "$rc")"
  echo "first upload, user's path vs engine only: user's path ${af}s  engine ${qf}s  ratio $(ratio "$af" "$qf")"
  echo "nothing to do, user's path vs engine only: user's path ${an}s  engine ${qn}s  ratio $(ratio "$an" "$qn")"
  echo "1 % changed, user's path vs engine only: user's path ${ac}s  engine ${qc}s  ratio $(ratio "$ac" "$qc")"
  rm -rf "$RHOME"/qs-bench-rsync "$RHOME"/qs-bench-qs "$RHOME"/qs-bench-app
}

run_big() {
  make_big
  rm -rf "$RHOME"/qs-bench-sftp "$RHOME"/qs-bench-qsbig
  mkdir -p "$RHOME/qs-bench-sftp"
  chown "$USER_NAME:" "$RHOME/qs-bench-sftp"
  sync
  time_it SFTP_BIG sh -c "echo 'put $DATA/big/big.bin qs-bench-sftp/big.bin' | sshpass -e sftp -P $PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR $USER_NAME@127.0.0.1"
  rm -rf "$RHOME"/qs-bench-sftp
  sync
  time_it QS_BIG "$BIN" run "$DATA/big" "$PORT" "$USER_NAME" "$SSHPASS" qs-bench-qsbig 5
  cmp "$DATA/big/big.bin" "$RHOME/qs-bench-qsbig/big.bin" || { echo "2 GiB copy differs" >&2; exit 1; }
  echo "one file of 2 GiB:            quillstow ${QS_BIG}s  sftp put ${SFTP_BIG}s  ratio $(ratio "$QS_BIG" "$SFTP_BIG")"
  rm -rf "$RHOME"/qs-bench-qsbig
}

run_repeat() {
  make_tree
  local runs=${REPEAT_RUNS:-100} work="$DATA/repeat" job i k at10=0 last grow
  rm -rf "$work" "$RHOME"/qs-bench-rep
  cp -a "$DATA/tree" "$work"
  web_start
  job=$(app_job "$work" qs-bench-rep --sftp 127.0.0.1 "$PORT" "$USER_NAME" "$SSHPASS")
  mapfile -t files < <(find "$work" -type f -name 'f*' | sort)
  for ((i = 1; i <= runs; i++)); do
    for ((k = 0; k < ${#files[@]} / 100; k++)); do echo "$i" >>"${files[$(((k * 100 + i * 37) % ${#files[@]}))]}"; done
    app_run "$job" >/dev/null
    ((i == 10)) && at10=$(awk '/^VmRSS:/ { print $2 }' "/proc/$web_pid/status")
  done
  last=$(awk '/^VmRSS:/ { print $2 }' "/proc/$web_pid/status")
  web_stop
  grow=$(awk -v a="$at10" -v b="$last" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
  echo "resident memory over $runs SFTP runs (1 % changed each): after run 10 $((at10 / 1024)) MiB, after run $runs $((last / 1024)) MiB, growth ${grow} MiB, limit 10, ratio $(ratio "$grow" 10)"
  rm -rf "$work" "$RHOME"/qs-bench-rep
}

case "$WHICH" in
  tree) run_tree ;;
  big) run_big ;;
  repeat) run_repeat ;;
  all) run_tree; run_big; run_repeat ;;
  *) echo "which: tree|big|repeat|all" >&2; exit 2 ;;
esac
