#!/usr/bin/env bash
# Lock annotations: compiles the annotated sources with Clang's thread-safety
# analysis (-Wthread-safety, warnings as errors) and fails on any finding.
# The include folders and definitions come from build/compile_commands.json
# when it is there, else from pkg-config.
#
#   tools/lint/thread_safety.sh [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-${QS_BUILD_DIR:-$ROOT/build}}"
CXX="${CLANGXX:-$(command -v clang++ || command -v clang++-14 || true)}"
[ -n "$CXX" ] || { echo "thread safety: clang++ not found (Debian package clang-14)" >&2; exit 1; }

# The sources whose members carry lock annotations.
FILES=(
  src/remote/sftp_mux.cc
  src/remote/sftp_put.cc
  src/remote/sftp_open_ahead.cc
  src/remote/sftp_client.cc
  src/remote/sftp_fetch.cc
)

# -I, -isystem and -D flags of the remote module as the build uses them.
flags=()
if [ -f "$BUILD/compile_commands.json" ]; then
  mapfile -t flags < <(python3 - "$BUILD/compile_commands.json" "$ROOT/src/remote/sftp_client.cc" <<'PY'
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    if e["file"] == sys.argv[2]:
        args = e.get("arguments") or shlex.split(e["command"])
        take = False
        for a in args:
            if take:
                print(a)
                take = False
            elif a in ("-I", "-isystem", "-D"):
                print(a)
                take = True
            elif a.startswith(("-I", "-D", "-isystem")):
                print(a)
        break
PY
)
fi
if [ ${#flags[@]} -eq 0 ]; then
  read -r -a flags <<<"-I$ROOT/src $(pkg-config --cflags libssh)"
fi

status=0
for f in "${FILES[@]}"; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror "${flags[@]}" "$ROOT/$f"; then
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "thread safety: findings above" >&2
  exit 1
fi
echo "thread safety: the annotated sources are clean"
