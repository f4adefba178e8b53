#!/usr/bin/env bash
# Version benchmark: making and deleting a frozen version of a backup of
# FILES files of SIZE bytes, against the peers that make the same kind of
# version, all in one run:
#   ext4 (a loop device): the version vs cp -al of the same folder, its
#     deletion vs rm -rf, and the space it adds (df, after sync);
#   btrfs (a loop device): the version vs cp -a --reflink=always, its
#     deletion vs rm -rf, and the space it adds;
#   SFTP (the test sshd on 127.0.0.1): the version made through an account
#     with a shell vs ssh host cp -al, and through an SFTP-only account
#     (a hard link per file) against the same peer.
# Each case runs REPS times (peer and Quillstow alternating, warm caches)
# and prints the medians and "ratio <quillstow / peer>".
#
# Usage (as root: loop devices and the test accounts):
#   bench/run-versions.sh [build-dir]
#   the program bench/version_bench must be built there
#   (cmake --build <build-dir> --target version_bench).
# Sizes (environment): FILES=100000 SIZE=16384 PER_FOLDER=100 REPS=3
#   WORK=/var/tmp/qs-bench-versions CASES="ext4 btrfs sftp"
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench="$build/bench/version_bench"
[[ -x "$bench" ]] || { echo "missing $bench: build the version_bench target first" >&2; exit 2; }
[[ "$(id -u)" = 0 ]] || { echo "run as root (loop devices, test accounts)" >&2; exit 2; }

FILES=${FILES:-100000}
SIZE=${SIZE:-16384}
PER_FOLDER=${PER_FOLDER:-100}
REPS=${REPS:-3}
WORK=${WORK:-/var/tmp/qs-bench-versions}
CASES=${CASES:-"ext4 btrfs sftp"}
CUR="נוכחי"
SUFFIX="-הסתעפות"
mkdir -p "$WORK"

now() { date +%s.%N; }
timeit() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
used_bytes() { sync; df --output=used -B1 "$1" | tail -1 | tr -d ' '; }

# FILES files of SIZE bytes (distinct first bytes, so nothing is deduplicated
# by accident) in folders of PER_FOLDER.
make_tree() {
  python3 - "$1" "$FILES" "$SIZE" "$PER_FOLDER" <<'EOF'
import os, sys
root, files, size, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
block = os.urandom(size)
for i in range(files):
    d = os.path.join(root, "d%04d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    head = ("%012d" % i).encode()
    with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
        f.write(head + block[len(head):])
EOF
}

data_bytes=$((FILES * SIZE))
echo "versions of $FILES files x $SIZE bytes ($((data_bytes / 1048576)) MiB), $REPS runs each"

# One local file system: the version vs the peer command, the deletion vs
# rm -rf, the space added.
local_case() {
  local kind=$1 peer_name=$2
  shift 2
  local state="$WORK/$kind"
  local size_mib=$(( data_bytes * 5 / 2 / 1048576 + 512 ))
  tools_out=$("$here/../tools/loopfs.sh" mount "$kind" "$state" "$size_mib" 2>&1) || {
    echo "$kind: skipped: $tools_out"
    return 0
  }
  local mnt=$tools_out root="$tools_out/root"
  mkdir -p "$root/Proj/$CUR"
  make_tree "$root/Proj/$CUR"
  sync
  local peer_t=() peer_rm=() our_t=() our_rm=() extra=() peer_extra=() method=""
  for rep in $(seq 1 "$REPS"); do
    local peer_before
    peer_before=$(used_bytes "$mnt")
    peer_t+=("$(timeit "$@" "$root/Proj/$CUR" "$root/peer")")
    peer_extra+=("$(($(used_bytes "$mnt") - peer_before))")
    peer_rm+=("$(timeit rm -rf "$root/peer")")
    sync
    local before after line
    before=$(used_bytes "$mnt")
    local t0 t1
    t0=$(now)
    line=$("$bench" fork "$root" Proj "v$rep")
    t1=$(now)
    our_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    method=$(sed -n 's/.*method=\([a-z]*\).*/\1/p' <<<"$line")
    after=$(used_bytes "$mnt")
    extra+=("$((after - before))")
    our_rm+=("$(timeit "$bench" remove "$root/Proj/v$rep$SUFFIX")")
    sync
  done
  local pt ot pr orr ex pex
  pt=$(printf '%s\n' "${peer_t[@]}" | median)
  ot=$(printf '%s\n' "${our_t[@]}" | median)
  pr=$(printf '%s\n' "${peer_rm[@]}" | median)
  orr=$(printf '%s\n' "${our_rm[@]}" | median)
  ex=$(printf '%s\n' "${extra[@]}" | median)
  pex=$(printf '%s\n' "${peer_extra[@]}" | median)
  echo "$kind: make a version ($method): quillstow ${ot}s, $peer_name ${pt}s, ratio $(ratio "$ot" "$pt")"
  echo "$kind: delete the version: quillstow ${orr}s, rm -rf ${pr}s, ratio $(ratio "$orr" "$pr")"
  echo "$kind: space the version adds: $((ex / 1024)) KiB, $(awk -v a="$ex" -v b="$data_bytes" 'BEGIN { printf "%.2f", a * 100 / b }')% of the data ($peer_name: $((pex / 1024)) KiB, $(awk -v a="$pex" -v b="$data_bytes" 'BEGIN { printf "%.2f", a * 100 / b }')%)"
  "$here/../tools/loopfs.sh" umount "$state"
}

sftp_case() {
  local state="$WORK/sshd"
  local port
  port=$("$here/../tools/sshd-test-server.sh" start "$state")
  local -a ssh_opts=(-p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
  local shell_home sftp_home
  shell_home=$(getent passwd qstest | cut -d: -f6)
  sftp_home=$(getent passwd qssftp | cut -d: -f6)
  rm -rf "$shell_home/qs-bench" "$sftp_home/qs-bench"
  mkdir -p "$shell_home/qs-bench/Proj/$CUR" "$sftp_home/qs-bench/Proj"
  make_tree "$shell_home/qs-bench/Proj/$CUR"
  cp -a "$shell_home/qs-bench/Proj/$CUR" "$sftp_home/qs-bench/Proj/$CUR"
  chown -R qstest: "$shell_home/qs-bench"
  chown -R qssftp: "$sftp_home/qs-bench"
  sync
  local peer_t=() our_t=() only_t=() method="" only_method=""
  for rep in $(seq 1 "$REPS"); do
    peer_t+=("$(timeit sshpass -p qstest-pass ssh "${ssh_opts[@]}" qstest@127.0.0.1 \
      cp -al "qs-bench/Proj/$CUR" qs-bench/peer)")
    rm -rf "$shell_home/qs-bench/peer"
    sync
    local t0 t1 line
    t0=$(now)
    line=$("$bench" sftp-fork 127.0.0.1 "$port" qstest qstest-pass qs-bench Proj "v$rep")
    t1=$(now)
    our_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    method=$(sed -n 's/.*method=\([a-z]*\).*/\1/p' <<<"$line")
    rm -rf "$shell_home/qs-bench/Proj/v$rep$SUFFIX"
    t0=$(now)
    line=$("$bench" sftp-fork 127.0.0.1 "$port" qssftp qssftp-pass qs-bench Proj "v$rep" --sftp-only)
    t1=$(now)
    only_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    only_method=$(sed -n 's/.*method=\([a-z]*\).*/\1/p' <<<"$line")
    rm -rf "$sftp_home/qs-bench/Proj/v$rep$SUFFIX"
    sync
  done
  local pt ot st
  pt=$(printf '%s\n' "${peer_t[@]}" | median)
  ot=$(printf '%s\n' "${our_t[@]}" | median)
  st=$(printf '%s\n' "${only_t[@]}" | median)
  echo "sftp: make a version, shell account ($method): quillstow ${ot}s, ssh host cp -al ${pt}s, ratio $(ratio "$ot" "$pt")"
  echo "sftp: make a version, SFTP-only account ($only_method per file): quillstow ${st}s, ssh host cp -al ${pt}s, ratio $(ratio "$st" "$pt")"
  rm -rf "$shell_home/qs-bench" "$sftp_home/qs-bench"
  "$here/../tools/sshd-test-server.sh" stop "$state" >/dev/null
  rm -rf "$state"
}

for c in $CASES; do
  case "$c" in
    ext4) local_case ext4 "cp -al" cp -al ;;
    btrfs) local_case btrfs "cp -a --reflink=always" cp -a --reflink=always ;;
    sftp) sftp_case ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
done
