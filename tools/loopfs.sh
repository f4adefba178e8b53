#!/usr/bin/env bash
# Small btrfs and XFS file systems on loop devices, for the version tests and
# the benchmarks.
#
#   tools/loopfs.sh mount <btrfs|xfs|ext4> <state-dir> [size-MiB]   prints the mount point
#   tools/loopfs.sh umount <state-dir>
#
# mount makes <state-dir>/image (a sparse file of size-MiB, 320 by default:
# mkfs.xfs wants 300 at least), makes the file system on it and mounts it
# with -o loop on <state-dir>/mnt, world-writable with the sticky bit so that
# a test can use it as an ordinary user too. umount unmounts it and removes
# the state folder. Needs root and the file system's tools (btrfs-progs,
# xfsprogs); on failure it prints the reason on stderr and exits with 2, so
# that a caller can report the test as skipped with that reason.
set -euo pipefail

fail() {
  echo "loopfs: $*" >&2
  exit 2
}

cmd=${1:-}
case "$cmd" in
  mount)
    kind=${2:-}
    dir=${3:-}
    size=${4:-320}
    [ -n "$kind" ] && [ -n "$dir" ] || fail "usage: loopfs.sh mount <btrfs|xfs|ext4> <state-dir> [size-MiB]"
    [ "$(id -u)" = 0 ] || fail "mounting a loop device needs root"
    case "$kind" in
      btrfs) mkfs=(mkfs.btrfs -q -f) ;;
      xfs) mkfs=(mkfs.xfs -q -f -m reflink=1) ;;
      ext4) mkfs=(mkfs.ext4 -q -F) ;;
      *) fail "unknown file system: $kind" ;;
    esac
    command -v "${mkfs[0]}" >/dev/null 2>&1 || fail "${mkfs[0]} is not installed"
    mkdir -p "$dir/mnt"
    truncate -s "${size}M" "$dir/image"
    "${mkfs[@]}" "$dir/image" >/dev/null 2>"$dir/mkfs.err" || fail "${mkfs[0]}: $(tail -1 "$dir/mkfs.err")"
    mount -o loop "$dir/image" "$dir/mnt" 2>"$dir/mount.err" || fail "mount -o loop: $(tail -1 "$dir/mount.err")"
    chmod 1777 "$dir/mnt"
    echo "$dir/mnt"
    ;;
  umount)
    dir=${2:-}
    [ -n "$dir" ] || fail "usage: loopfs.sh umount <state-dir>"
    if mountpoint -q "$dir/mnt" 2>/dev/null; then
      umount "$dir/mnt" || umount -l "$dir/mnt"
    fi
    rm -rf "$dir"
    ;;
  *)
    fail "usage: loopfs.sh mount <btrfs|xfs|ext4> <state-dir> [size-MiB] | umount <state-dir>"
    ;;
esac
