# Timing helpers and the two data sets the network benchmarks share
# (run-remote.sh over SFTP, run-s3.sh against object storage). Sourced with
# $DATA set: the trees are made once there and reused by later runs.

now_ms() { date +%s%3N; }
# time_it <var> <command...>: runs the command, stores seconds in <var>.
time_it() {
  local __var=$1; shift
  local t0 t1
  t0=$(now_ms)
  "$@" >/tmp/qs-bench-last.log 2>&1 || { echo "failed: $*" >&2; cat /tmp/qs-bench-last.log >&2; exit 1; }
  t1=$(now_ms)
  printf -v "$__var" '%d.%03d' $(( (t1 - t0) / 1000 )) $(( (t1 - t0) % 1000 ))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# 200 folders of 100 files of 16 KiB each, cut out of one random blob.
make_tree() {
  [ -f "$DATA/tree/.complete" ] && return 0
  echo "making 20,000 files of 16 KiB in $DATA/tree ..." >&2
  rm -rf "$DATA/tree"
  mkdir -p "$DATA/tree"
  head -c $((20000 * 16384)) /dev/urandom >"$DATA/blob"
  local d dd
  for d in $(seq 0 199); do
    dd=$(printf 'd%03d' "$d")
    mkdir -p "$DATA/tree/$dd"
    (cd "$DATA/tree/$dd" && dd if="$DATA/blob" bs=16384 skip=$((d * 100)) count=100 status=none |
      split -b 16384 -a 3 -d - f)
  done
  rm -f "$DATA/blob"
  touch "$DATA/tree/.complete"
}

make_big() {
  [ -f "$DATA/big/.complete" ] && return 0
  echo "making one file of 2 GiB in $DATA/big ..." >&2
  mkdir -p "$DATA/big"
  head -c $((2048 * 1024 * 1024)) /dev/urandom >"$DATA/big/big.bin"
  touch "$DATA/big/.complete"
}

