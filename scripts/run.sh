#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillstow: the desktop program
# when a display is available, otherwise the browser program (which prints
# the address to open).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$BUILD/src/shell/quillstow" ]; then
  exec "$BUILD/src/shell/quillstow"
elif [ -x "$BUILD/src/shell/quillstow-web" ]; then
  exec "$BUILD/src/shell/quillstow-web" "$@"
else
  echo "Quillstow is built in $BUILD; the programs are not part of this build yet."
fi
