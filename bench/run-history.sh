#!/usr/bin/env bash
# History benchmark, through the application object (bench/history_bench):
#   file-versions: every version of one file listed across VERSIONS
#     automatic versions of a local job (goal: under 0.3 s);
#   runs: a run of FILES files of SIZE bytes after PERCENT of them changed,
#     with history off, with history on and a version frozen first, and with
#     history on when no version is due (the period has not passed); each on
#     an ext4 loop device (versions share files by hard links) and a btrfs
#     loop device (by clones), else in WORK itself when no loop device
#     mounts. Prints the medians and the ratios against the run without
#     history (goal: 1.1 at most).
#
# Usage: bench/run-history.sh [build-dir]
#   the program bench/history_bench must be built there.
# Sizes (environment): VERSIONS=200 FILES=100000 SIZE=16384 PERCENT=1 REPS=3
#   WORK=/var/tmp/qs-bench-history CASES="versions ext4 btrfs"
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench="$build/bench/history_bench"
[[ -x "$bench" ]] || { echo "missing $bench: build the history_bench target first" >&2; exit 2; }

VERSIONS=${VERSIONS:-200}
FILES=${FILES:-100000}
SIZE=${SIZE:-16384}
PERCENT=${PERCENT:-1}
REPS=${REPS:-3}
WORK=${WORK:-/var/tmp/qs-bench-history}
CASES=${CASES:-"versions ext4 btrfs"}
mkdir -p "$WORK"

for c in $CASES; do
  case "$c" in
    versions)
      out=$("$bench" file-versions "$WORK/versions" "$VERSIONS")
      echo "file versions ($VERSIONS versions, local): $out"
      rm -rf "$WORK/versions"
      ;;
    ext4 | btrfs)
      state="$WORK/loop-$c"
      # Room for the source, the current folder and one version's folders.
      size_mib=$(( (FILES * (SIZE + 4096) * 2 + FILES * 600) / 1048576 + 512 ))
      where="$WORK/in-place-$c"
      if mnt=$("$here/../tools/loopfs.sh" mount "$c" "$state" "$size_mib" 2>/dev/null); then
        where="$mnt/bench"
      else
        echo "$c: no loop device mounts here; measured in $WORK instead"
      fi
      mkdir -p "$where"
      out=$("$bench" runs "$where" "$FILES" "$SIZE" "$PERCENT" "$REPS")
      echo "runs on $c ($FILES files of $SIZE bytes, $PERCENT % changed, $REPS rounds): $out"
      rm -rf "$where"
      [[ "$where" == "$WORK"/in-place-* ]] || "$here/../tools/loopfs.sh" umount "$state"
      ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
done
