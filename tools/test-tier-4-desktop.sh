#!/usr/bin/env bash
# Desktop smoke test of `quillstow` under Xvfb, with an X11 system tray
# (trayer) so that the tray icon can be shown:
#   - the window appears, the page loads (screenshot not blank) and a command
#     answers over the bridge;
#   - a second start exits 0 with "another instance is already running" and
#     the first window is shown again, also when it was hidden;
#   - closing the window with minimize-to-tray on hides it, the process stays;
#   - with minimize-to-tray off, closing the window ends the process.
# Screenshots are kept in tests/e2e/artifacts/desktop-*.png.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
BIN="$BUILD/src/shell/quillstow"
ART="$ROOT/tests/e2e/artifacts"
mkdir -p "$ART"
if [ ! -x "$BIN" ]; then echo "desktop program not built: $BIN"; exit 1; fi

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check "what" command...
  local what="$1"; shift
  if "$@"; then echo "ok   - $what"; passed=$((passed + 1)); else echo "FAIL - $what"; failed=$((failed + 1)); fi
}

# A display of our own.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$WORK/display")"
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
PIDS+=($!)
cc -O1 -o "$WORK/close_window" "$ROOT/tools/desktop/close_window.c" -lX11 || exit 1

export XDG_CONFIG_HOME="$WORK/config"
export QS_DESKTOP_URL_FILE="$WORK/url"
# No keyring here: passwords are sealed with the key file.
export QUILLSTOW_SECRET_SERVICE=off
mkdir -p "$XDG_CONFIG_HOME"
APP_PID=""

start_app() {
  rm -f "$QS_DESKTOP_URL_FILE"
  rm -f "$WORK/pid"
  dbus-run-session -- bash -c 'echo $$ >"$0"; exec "$1"' "$WORK/pid" "$BIN" >"$WORK/app.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 300); do [ -s "$QS_DESKTOP_URL_FILE" ] && [ -s "$WORK/pid" ] && break; sleep 0.1; done
  APP_PID="$(cat "$WORK/pid" 2>/dev/null)"
  [ -s "$QS_DESKTOP_URL_FILE" ] && return 0
  echo "the program wrote no address"; cat "$WORK/app.log"; return 1
}
# The main window: named "Quillstow" and window-sized (the tray icon in the
# system tray carries the same name).
main_window() {  # main_window [--onlyvisible]
  local w width
  for w in $(xdotool search "$@" --name '^Quillstow$' 2>/dev/null); do
    width="$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ { print $2 }')"
    if [ "${width:-0}" -ge 400 ]; then echo "$w"; return; fi
  done
}
visible_window() { main_window --onlyvisible; }
any_window() { main_window; }
wait_visible() {  # wait_visible seconds
  for _ in $(seq $(($1 * 10))); do [ -n "$(visible_window)" ] && return 0; sleep 0.1; done
  return 1
}
wait_hidden() {
  for _ in $(seq $(($1 * 10))); do [ -z "$(visible_window)" ] && return 0; sleep 0.1; done
  return 1
}
call() {  # call Command 'json args' -> prints the answer
  local url base token
  url="$(cat "$QS_DESKTOP_URL_FILE")"; base="${url%%/\?token=*}"; token="${url##*token=}"
  curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$2" "$base/api/call/$1"
}
page_painted() {  # the screenshot shows more than a plain background
  import -window root "$1" 2>/dev/null || return 1
  local sd
  sd="$(convert "$1" -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null)"
  awk -v sd="$sd" 'BEGIN { exit !(sd > 0.02) }'
}
wait_painted() {
  for _ in $(seq 60); do page_painted "$1" && return 0; sleep 0.5; done
  return 1
}
alive() { kill -0 "$APP_PID" 2>/dev/null; }
wait_exit() {
  for _ in $(seq $(($1 * 10))); do alive || return 0; sleep 0.1; done
  return 1
}

# --- first start: window, page, command -----------------------------------
start_app || exit 1
check "window appears" wait_visible 30
check "page is painted (screenshot not blank)" wait_painted "$ART/desktop-start.png"
check "a command answers over the bridge" test "$(call ListJobs '[]')" = '{"result":[]}'

# --- close with minimize-to-tray on: hidden, still running ------------------
# Closed before any second start: a second start's request to show the window
# arrives up to half a second later and would show it again.
"$WORK/close_window" "$(any_window)"
check "closing hides the window" wait_hidden 10
check "the process keeps running in the tray" alive

# --- second start hands over to the first ---------------------------------
second_start() {
  local out rc
  out="$("$BIN" 2>&1 >/dev/null)"; rc=$?
  [ "$rc" = 0 ] && grep -q "another instance is already running" <<<"$out"
}
check "second start exits 0 with the message" second_start
check "a second start shows the hidden window again" wait_visible 10

# --- stop signal ends the program -------------------------------------------
kill -TERM "$APP_PID"
check "SIGTERM ends the program" wait_exit 20

# --- minimize-to-tray off: closing quits -------------------------------------
start_app || exit 1
wait_visible 30
settings="$(call GetSettings '[]' | python3 -c 'import json,sys; s=json.load(sys.stdin)["result"]; s["minimizeToTray"]=False; print(json.dumps([s]))')"
call SaveSettings "$settings" >/dev/null
kill -TERM "$APP_PID"; wait_exit 20
start_app || exit 1
check "window appears again" wait_visible 30
"$WORK/close_window" "$(any_window)"
check "with minimize-to-tray off, closing ends the program" wait_exit 20

echo "desktop: $passed passed, $failed failed"
[ "$failed" = 0 ]
