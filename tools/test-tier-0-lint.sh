#!/usr/bin/env bash
# Lint: the C++ sources' layout (clang-format), their names (clang-tidy's
# naming check, .clang-tidy), their lock annotations
# (Clang's thread-safety analysis), and the interface's JavaScript and Vue
# files against frontend/eslint.config.js (the recommended rules and one
# naming rule).
# Fails on any finding.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/lint/cxx_style.sh"
"$ROOT/tools/lint/cxx_naming.sh"
"$ROOT/tools/lint/thread_safety.sh"
cd "$ROOT/frontend"
if [ ! -x node_modules/.bin/eslint ]; then npm ci --no-audit --no-fund --loglevel=error; fi
node_modules/.bin/eslint --max-warnings 0 .
echo "lint: the interface is clean"
