#!/usr/bin/env bash
# Interface unit tests: Vitest over the pure modules of frontend/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT/frontend"
if [ ! -d node_modules ]; then npm ci --no-audit --no-fund --loglevel=error; fi
exec npx vitest run --reporter=dot
