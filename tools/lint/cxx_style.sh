#!/usr/bin/env bash
# The C++ sources' layout: every tracked .cc/.h file must be as clang-format
# lays it out (.clang-format). Fails on any difference; to mend a file:
# clang-format-14 -i <file>.
#
#   tools/lint/cxx_style.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
FORMAT="$(command -v clang-format-14 || command -v clang-format || true)"
[ -n "$FORMAT" ] || { echo "c++ layout: clang-format-14 is needed" >&2; exit 1; }
cd "$ROOT"
mapfile -t files < <(git ls-files '*.cc' '*.h')
"$FORMAT" --dry-run --Werror "${files[@]}"
echo "c++ layout: ${#files[@]} files laid out as .clang-format says"
