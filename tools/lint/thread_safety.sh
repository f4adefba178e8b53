#!/usr/bin/env bash
# Lock annotations: compiles every source under src/ with Clang's
# thread-safety analysis (-Wthread-safety, warnings as errors) and fails on
# any finding. Locks are qs::Mutex / qs::SharedMutex (common/thread_annotations.h)
# so that the analysis can follow them; a bare std::mutex,
# std::shared_mutex or std::condition_variable in the folders listed in
# ANNOTATED (all of src) is a finding unless the line before it says
# "unannotated:" and why.
# The include folders and definitions come from build/compile_commands.json
# (configure the build first: scripts/build.sh).
#
#   tools/lint/thread_safety.sh [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-${QS_BUILD_DIR:-$ROOT/build}}"
CXX="${CLANGXX:-$(command -v clang++-16 || true)}"
[ -n "$CXX" ] || { echo "thread safety: clang++-16 not found (Debian package clang-16)" >&2; exit 1; }
[ -f "$BUILD/compile_commands.json" ] || {
  echo "thread safety: $BUILD/compile_commands.json missing (run scripts/build.sh first)" >&2
  exit 1
}

# Folders whose locks all carry annotations: every module.
ANNOTATED=(src)

status=0
for prefix in "${ANNOTATED[@]}"; do
  while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    [ "$file" = "$ROOT/src/common/thread_annotations.h" ] && continue
    if [ "$line" -gt 1 ] && sed -n "$((line - 1))p" "$file" | grep -q "unannotated:"; then continue; fi
    echo "thread safety: ${file#"$ROOT"/}:$line: a bare standard lock (use qs::Mutex and annotate what it guards)" >&2
    status=1
  done < <(grep -rnE --include='*.h' --include='*.cc' 'std::(mutex|shared_mutex|condition_variable)\b[^>(]' \
    "$ROOT/$prefix"* 2>/dev/null || true)
done

# One syntax-only compile per source of every module that takes or annotates
# a lock, with the flags the build uses for it.
python3 - "$BUILD/compile_commands.json" "$ROOT/src/" >"$BUILD/thread-safety.args" <<'PY'
import json, os, re, shlex, sys
entries = json.load(open(sys.argv[1]))
locking = re.compile(r"\b(Mutex|SharedMutex|MutexLock|ReaderLock|WriterLock|CondVar|GUARDED_BY|REQUIRES|EXCLUDES)\b")
folders = {}
def takes_locks(cc):
    # Every source of a module whose files take or annotate a lock: the
    # members a lock guards are used across the module's files.
    folder = os.path.dirname(cc)
    if folder not in folders:
        folders[folder] = any(
            locking.search(open(os.path.join(folder, n), encoding="utf-8").read())
            for n in os.listdir(folder) if n.endswith((".cc", ".h")))
    return folders[folder]
seen = set()
for e in entries:
    f = e["file"]
    if not f.startswith(sys.argv[2]) or not f.endswith(".cc") or f in seen or not takes_locks(f):
        continue
    seen.add(f)
    args = e.get("arguments") or shlex.split(e["command"])
    keep, take = [], False
    for a in args:
        if take:
            keep.append(a)
            take = False
        elif a in ("-I", "-isystem", "-D"):
            keep.append(a)
            take = True
        elif a.startswith(("-I", "-D", "-isystem")):
            keep.append(a)
    print("\t".join([f] + keep))
PY
export CXX
check_one() {
  IFS=$'\t' read -r -a parts <<<"$1"
  "$CXX" -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror -Wno-unknown-warning-option \
    -Wno-unused-command-line-argument "${parts[@]:1}" "${parts[0]}" 2>&1 | grep -E "thread-safety|error:" || true
}
export -f check_one
findings="$(tr '\n' '\0' <"$BUILD/thread-safety.args" | xargs -0 -P "$(nproc)" -I{} bash -c 'check_one "$1"' _ {})"
if [ -n "$findings" ]; then
  echo "$findings" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "thread safety: findings above" >&2
  exit 1
fi
echo "thread safety: $(wc -l <"$BUILD/thread-safety.args") sources are clean"
