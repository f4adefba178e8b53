#!/usr/bin/env bash
# Lint: the interface's JavaScript and Vue files against frontend/eslint.config.js
# (the recommended rules and one naming rule). Fails on any finding.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT/frontend"
if [ ! -x node_modules/.bin/eslint ]; then npm ci --no-audit --no-fund --loglevel=error; fi
node_modules/.bin/eslint --max-warnings 0 .
echo "lint: the interface is clean"
