#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages
# (scripts/deps.txt) and the npm packages of the interface and of the browser
# tests. Safe to run again; fast when nothing is missing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

mapfile -t wanted < <(grep -v '^\s*#' "$ROOT/scripts/deps.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# npm packages, from the committed lock files; reinstalled only when the lock
# file changed since the last install.
for dir in frontend tests/e2e; do
  if [ -f "$ROOT/$dir/package-lock.json" ]; then
    stamp="$ROOT/$dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/$dir/package-lock.json" "$stamp"; then
      echo "setup: npm ci in $dir"
      (cd "$ROOT/$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$ROOT/$dir/package-lock.json" "$stamp"
    fi
  fi
done
