#!/usr/bin/env bash
# Local backup benchmark: Quillstow against rsync and cp on the same
# generated trees, in one go, two ways: the engine alone (bench/engine_bench)
# and the user's path (a quillstow-web program driven over its bridge by
# bench/app_bench: the job created, StartBackup called, the event stream read
# as the page reads it until "backup:finished"). Prints one line per case
# ending in "ratio <quillstow / peer>" (for the memory and throttle cases,
# measured / limit and measured / ideal; for "user's path vs engine only",
# the one over the other).
#
# Usage: bench/run-local.sh [build-dir]
#   build-dir defaults to ./build; the programs bench/engine_bench,
#   bench/app_bench and quillstow-web must be built there
#   (cmake --build <build-dir> --target engine_bench app_bench quillstow-web).
# Sizes (environment; defaults are the reference sizes):
#   FIRST_FILES=20000 FIRST_FOLDERS=400 FIRST_SIZE=16384
#   EMPTY_FILES=100000 (1000000 for the full case)  NOCHANGE_FILES=100000
#   BIG_MB=2048  MEM_FILES=1000000
#   THROTTLE_BYTES=10000000 THROTTLE_RATE=1000000  REPS=3
#   WORK=/var/tmp/qs-bench (must be on a disk with room for 2 x BIG_MB)
#   REPEAT_RUNS=100 REPEAT_FILES=20000
#   CASES="first empty nochange big memory throttle repeat"
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench="$build/bench/engine_bench"
app="$build/bench/app_bench"
web="$build/src/shell/quillstow-web"
for prog in "$bench" "$app" "$web"; do
  [[ -x "$prog" ]] || { echo "missing $prog: build the engine_bench, app_bench and quillstow-web targets first" >&2; exit 2; }
done

FIRST_FILES=${FIRST_FILES:-20000}
FIRST_FOLDERS=${FIRST_FOLDERS:-400}
FIRST_SIZE=${FIRST_SIZE:-16384}
EMPTY_FILES=${EMPTY_FILES:-100000}
NOCHANGE_FILES=${NOCHANGE_FILES:-100000}
BIG_MB=${BIG_MB:-2048}
MEM_FILES=${MEM_FILES:-1000000}
THROTTLE_BYTES=${THROTTLE_BYTES:-10000000}
THROTTLE_RATE=${THROTTLE_RATE:-1000000}
REPS=${REPS:-3}
WORK=${WORK:-/var/tmp/qs-bench}
CASES=${CASES:-"first empty nochange big memory throttle repeat"}
REPEAT_RUNS=${REPEAT_RUNS:-100}
REPEAT_FILES=${REPEAT_FILES:-20000}

mkdir -p "$WORK"
logs="$WORK/logs"
mkdir -p "$logs"

now() { date +%s.%N; }
# Seconds a command takes (its output discarded).
timeit() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
# CPU seconds (user + system, children included) a command takes.
cpuit() {
  local TIMEFORMAT='%3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ printf "%.3f", $1 + $2 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# Runs the engine (engine_bench run <src> <dst> [options]) and prints the
# wall time of the whole program, start-up included, as for the peers; fails
# when the run does not succeed.
quill() {
  local src="$1" dst="$2" t0 t1 out
  shift 2
  t0=$(now)
  out=$("$bench" run "$src" "$dst" "$logs" "$@") || { echo "engine run failed: $out" >&2; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
has() { [[ " $CASES " == *" $1 "* ]]; }

WEB_WORK="$WORK"
# shellcheck source=web-path.sh
. "$here/web-path.sh"
trap web_stop EXIT
# The three lines of a case run both ways against one peer:
#   path_lines <what> <peer name> <engine s> <user's path s> <peer s> <last app_bench line>
path_lines() {
  local what="$1" peer="$2" qm="$3" am="$4" pm="$5" last="$6"
  echo "$what, engine only, vs $peer: quillstow ${qm} s, $peer ${pm} s, ratio $(ratio "$qm" "$pm")"
  echo "$what, user's path ($(stream_note "$last")), vs $peer: quillstow ${am} s, $peer ${pm} s, ratio $(ratio "$am" "$pm")"
  echo "$what, user's path vs engine only: user's path ${am} s, engine ${qm} s, ratio $(ratio "$am" "$qm")"
}
sync

if has first; then
  src="$WORK/first-src"
  rm -rf "$src"
  "$bench" gen "$src" "$FIRST_FILES" "$FIRST_FOLDERS" "$FIRST_SIZE"
  web_start
  q=() a=() r=() c=() last=""
  for ((i = 0; i < REPS; i++)); do
    rm -rf "$WORK/first-q" "$WORK/first-a" "$WORK/first-r" "$WORK/first-c"; sync
    q+=("$(quill "$src" "$WORK/first-q" --workers 5)")
    sync
    job=$(app_job "$src" "$WORK/first-a")
    last=$(app_run "$job")
    a+=("$(echo "$last" | field seconds)")
    sync
    r+=("$(timeit rsync -a --delete "$src/" "$WORK/first-r/")")
    sync
    c+=("$(timeit cp -a "$src" "$WORK/first-c")")
    sync
  done
  web_stop
  qm=$(printf '%s\n' "${q[@]}" | median)
  am=$(printf '%s\n' "${a[@]}" | median)
  rm_=$(printf '%s\n' "${r[@]}" | median)
  cm=$(printf '%s\n' "${c[@]}" | median)
  what="first copy ${FIRST_FILES} x ${FIRST_SIZE} B in ${FIRST_FOLDERS} folders"
  path_lines "$what" "rsync -a --delete" "$qm" "$am" "$rm_" "$last"
  echo "$what, engine only, vs cp -a: quillstow ${qm} s, cp -a ${cm} s, ratio $(ratio "$qm" "$cm")"
  echo "$what, user's path, vs cp -a: quillstow ${am} s, cp -a ${cm} s, ratio $(ratio "$am" "$cm")"
  rm -rf "$src" "$WORK/first-q" "$WORK/first-a" "$WORK/first-r" "$WORK/first-c"
fi

if has empty; then
  src="$WORK/zero-src"
  rm -rf "$src"
  "$bench" gen "$src" "$EMPTY_FILES" 1000 0
  web_start
  q=() a=() r=() last=""
  for ((i = 0; i < REPS; i++)); do
    rm -rf "$WORK/zero-q" "$WORK/zero-a" "$WORK/zero-r"; sync
    q+=("$(quill "$src" "$WORK/zero-q" --workers 5)")
    rm -rf "$WORK/zero-q"; sync
    job=$(app_job "$src" "$WORK/zero-a")
    last=$(app_run "$job")
    a+=("$(echo "$last" | field seconds)")
    rm -rf "$WORK/zero-a"; sync
    r+=("$(timeit rsync -a --delete "$src/" "$WORK/zero-r/")")
    rm -rf "$WORK/zero-r"; sync
  done
  web_stop
  qm=$(printf '%s\n' "${q[@]}" | median)
  am=$(printf '%s\n' "${a[@]}" | median)
  rm_=$(printf '%s\n' "${r[@]}" | median)
  what="first copy of ${EMPTY_FILES} empty files"
  path_lines "$what" "rsync -a --delete" "$qm" "$am" "$rm_" "$last"
  # The processor time beside the wall time: workers that queue on one
  # folder's lock in the kernel spin there without getting ahead.
  qc=() cc=()
  for ((i = 0; i < REPS; i++)); do
    rm -rf "$WORK/zero-q" "$WORK/zero-c"; sync
    qc+=("$(cpuit "$bench" run "$src" "$WORK/zero-q" "$logs" --workers 5)")
    rm -rf "$WORK/zero-q"; sync
    cc+=("$(cpuit cp -a "$src" "$WORK/zero-c")")
  done
  rm -rf "$WORK/zero-c"
  qcm=$(printf '%s\n' "${qc[@]}" | median)
  ccm=$(printf '%s\n' "${cc[@]}" | median)
  echo "$what, engine only, processor time (user + system) vs cp -a: quillstow ${qcm} s, cp -a ${ccm} s, ratio $(ratio "$qcm" "$ccm")"

  # The process's memory with an event client that reads nothing, beside
  # the same run without it (each in a fresh program).
  peaks=()
  for stalled in no yes; do
    rm -rf "$WORK/zero-a"; sync
    web_start
    [[ $stalled == yes ]] && web_stall
    job=$(app_job "$src" "$WORK/zero-a")
    app_run "$job" >/dev/null
    peaks+=("$(web_peak_kb)")
    web_stop
  done
  diff_mb=$(awk -v s="${peaks[1]}" -v n="${peaks[0]}" 'BEGIN { printf "%.1f", (s - n) / 1024 }')
  echo "$what, memory of quillstow-web with a stalled event client: peak $((peaks[1] / 1024)) MiB, without it $((peaks[0] / 1024)) MiB, difference ${diff_mb} MiB, limit 100, ratio $(ratio "$diff_mb" 100)"
  rm -rf "$src" "$WORK/zero-a"
fi

if has nochange; then
  src="$WORK/nc-src"
  rm -rf "$src" "$WORK/nc-q" "$WORK/nc-r"
  "$bench" gen "$src" "$NOCHANGE_FILES" 1000 1024
  cp -a "$src" "$WORK/nc-q"
  cp -a "$src" "$WORK/nc-r"
  web_start
  # The user's path copies once (not timed), then finds nothing to do.
  rm -rf "$WORK/nc-a"
  job=$(app_job "$src" "$WORK/nc-a")
  app_run "$job" >/dev/null
  q=() a=() r=() last=""
  for ((i = 0; i < REPS; i++)); do
    q+=("$(quill "$src" "$WORK/nc-q" --workers 5)")
    last=$(app_run "$job")
    a+=("$(echo "$last" | field seconds)")
    r+=("$(timeit rsync -a --delete "$src/" "$WORK/nc-r/")")
  done
  web_stop
  qm=$(printf '%s\n' "${q[@]}" | median)
  am=$(printf '%s\n' "${a[@]}" | median)
  rm_=$(printf '%s\n' "${r[@]}" | median)
  what="no-change run over ${NOCHANGE_FILES} files"
  path_lines "$what" "rsync -a --delete" "$qm" "$am" "$rm_" "$last"
  rm -rf "$src" "$WORK/nc-q" "$WORK/nc-a" "$WORK/nc-r"
fi

if has big; then
  src="$WORK/big-src"
  rm -rf "$src" "$WORK/big-q" "$WORK/big-c"
  "$bench" gen "$src" 1 1 $((BIG_MB * 1024 * 1024))
  big="$src/d0000/f0000000.bin"
  # Before each timed copy: earlier writes flushed and the source read
  # once, so that every tool starts from the same cached source (the first
  # copy after a large write otherwise pays for the disk catching up).
  settle() { sync; cat "$big" >/dev/null; }
  q=() v=() c=() cs=()
  for ((i = 0; i < REPS; i++)); do
    rm -rf "$WORK/big-q" "$WORK/big-c"; mkdir -p "$WORK/big-c"; settle
    q+=("$(quill "$src" "$WORK/big-q" --workers 5)")
    rm -rf "$WORK/big-q"; settle
    v+=("$(quill "$src" "$WORK/big-q" --workers 5 --verify)")
    settle
    c+=("$(timeit cp "$big" "$WORK/big-c/copy.bin")")
    rm -f "$WORK/big-c/copy.bin"; settle
    cs+=("$(timeit bash -c "cp '$big' '$WORK/big-c/copy.bin' && sha256sum '$big' '$WORK/big-c/copy.bin'")")
    rm -f "$WORK/big-c/copy.bin"; settle
  done
  qm=$(printf '%s\n' "${q[@]}" | median)
  vm=$(printf '%s\n' "${v[@]}" | median)
  cm=$(printf '%s\n' "${c[@]}" | median)
  csm=$(printf '%s\n' "${cs[@]}" | median)
  echo "one file of ${BIG_MB} MiB without verification vs cp: quillstow ${qm} s, cp ${cm} s, ratio $(ratio "$qm" "$cm")"
  echo "one file of ${BIG_MB} MiB with SHA-256 verification vs cp: quillstow ${vm} s, cp ${cm} s, ratio $(ratio "$vm" "$cm")"
  echo "one file of ${BIG_MB} MiB with SHA-256 verification vs cp + sha256sum of both: quillstow ${vm} s, cp+sha256sum ${csm} s, ratio $(ratio "$vm" "$csm")"
  # The machine's own limit: one core hashing the file once, from OpenSSL's
  # SHA-256 speed on 1 MiB blocks (the two hashes of a verified copy run on
  # two cores at once, so this is the floor).
  if kbps=$(openssl speed -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null | awk '/^sha256/ { sub(/k$/, "", $2); print $2 }') && [[ -n "$kbps" ]]; then
    hm=$(awk -v mb="$BIG_MB" -v k="$kbps" 'BEGIN { printf "%.3f", mb * 1048576 / (k * 1000) }')
    echo "one file of ${BIG_MB} MiB with SHA-256 verification vs one core hashing it once (openssl speed ${kbps}k/s): quillstow ${vm} s, limit ${hm} s, ratio $(ratio "$vm" "$hm")"
  fi
  rm -rf "$src" "$WORK/big-q" "$WORK/big-c"
fi

if has repeat; then
  # Many runs in one program, as a desktop session makes them: a different
  # 1 % of the files changes before each run. The program's resident memory
  # after the 10th run and after the last must level off (limit +10 MiB).
  src="$WORK/rep-src"
  rm -rf "$src" "$WORK/rep-a"
  "$bench" gen "$src" "$REPEAT_FILES" 400 4096
  web_start
  job=$(app_job "$src" "$WORK/rep-a")
  rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$web_pid/status"; }
  mapfile -t files < <(find "$src" -type f | sort)
  at10=0
  for ((i = 1; i <= REPEAT_RUNS; i++)); do
    for ((k = 0; k < ${#files[@]} / 100; k++)); do echo "$i" >>"${files[$(((k * 100 + i * 37) % ${#files[@]}))]}"; done
    app_run "$job" >/dev/null
    ((i == 10)) && at10=$(rss)
  done
  last=$(rss)
  web_stop
  grow=$(awk -v a="$at10" -v b="$last" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
  echo "resident memory of quillstow-web over ${REPEAT_RUNS} runs of ${REPEAT_FILES} files (1 % changed each): after run 10 $((at10 / 1024)) MiB, after run ${REPEAT_RUNS} $((last / 1024)) MiB, growth ${grow} MiB, limit 10, ratio $(ratio "$grow" 10)"
  rm -rf "$src" "$WORK/rep-a"
fi

if has memory; then
  # The peak resident memory of one run over MEM_FILES empty files in 1000
  # folders, beside rsync's on the same trees (GNU time's maximum resident
  # set size; for rsync the largest of its processes): a run with nothing
  # to do, and a first copy. Goal: no more than twice rsync's peak.
  src="$WORK/mem-src"
  rm -rf "$src" "$WORK/mem-q" "$WORK/mem-r" "$WORK/empty-src" "$WORK/empty-q"
  "$bench" gen "$src" "$MEM_FILES" 1000 0
  cp -a "$src" "$WORK/mem-q"
  cp -a "$src" "$WORK/mem-r"
  mkdir -p "$WORK/empty-src"
  base=$("$bench" run "$WORK/empty-src" "$WORK/empty-q" "$logs" | field maxrss_kb)
  rss_of() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1; }
  qp=() rp=() secs=()
  for ((i = 0; i < REPS; i++)); do
    out=$("$bench" run "$src" "$WORK/mem-q" "$logs")
    qp+=("$(echo "$out" | field maxrss_kb)")
    secs+=("$(echo "$out" | field seconds)")
    rp+=("$(rss_of rsync -a --delete "$src/" "$WORK/mem-r/")")
  done
  peak=$(printf '%s\n' "${qp[@]}" | median)
  rpeak=$(printf '%s\n' "${rp[@]}" | median)
  sm=$(printf '%s\n' "${secs[@]}" | median)
  per=$(awk -v p="$peak" -v b="$base" -v n="$MEM_FILES" 'BEGIN { printf "%.1f", (p - b) * 1024 / n }')
  echo "memory of a no-change run over ${MEM_FILES} files (${sm} s): peak ${peak} KiB, baseline ${base} KiB, ${per} bytes per file, limit 200, ratio $(ratio "$per" 200)"
  echo "memory of a no-change run over ${MEM_FILES} files vs rsync -a --delete: quillstow ${peak} KiB, rsync ${rpeak} KiB, goal 2, ratio $(ratio "$peak" "$rpeak")"
  rm -rf "$WORK/mem-q" "$WORK/mem-r"
  qp=() rp=()
  for ((i = 0; i < REPS; i++)); do
    rm -rf "$WORK/mem-q" "$WORK/mem-r"; sync
    qp+=("$("$bench" run "$src" "$WORK/mem-q" "$logs" | field maxrss_kb)")
    rp+=("$(rss_of rsync -a --delete "$src/" "$WORK/mem-r/")")
  done
  peak=$(printf '%s\n' "${qp[@]}" | median)
  rpeak=$(printf '%s\n' "${rp[@]}" | median)
  echo "memory of a first copy of ${MEM_FILES} files vs rsync -a --delete: quillstow ${peak} KiB, rsync ${rpeak} KiB, goal 2, ratio $(ratio "$peak" "$rpeak")"
  rm -rf "$src" "$WORK/mem-q" "$WORK/mem-r" "$WORK/empty-src" "$WORK/empty-q"
fi

if has throttle; then
  src="$WORK/thr-src"
  rm -rf "$src" "$WORK/thr-q"
  # Three files for three workers, THROTTLE_BYTES in all.
  "$bench" gen "$src" 3 1 $((THROTTLE_BYTES / 3))
  extra=$((THROTTLE_BYTES - 3 * (THROTTLE_BYTES / 3)))
  if ((extra > 0)); then head -c "$extra" /dev/zero >"$src/d0000/rest.bin"; fi
  t=$(quill "$src" "$WORK/thr-q" --workers 3 --rate "$THROTTLE_RATE")
  ideal=$(awk -v b="$THROTTLE_BYTES" -v r="$THROTTLE_RATE" 'BEGIN { printf "%.3f", b / r }')
  echo "throttle ${THROTTLE_BYTES} B through 3 workers at ${THROTTLE_RATE} B/s: quillstow ${t} s, ideal ${ideal} s (allowed 0.95-1.05 x), ratio $(ratio "$t" "$ideal")"
  rm -rf "$src" "$WORK/thr-q"
fi
