#!/usr/bin/env bash
# Desktop smoke test of `quillstow` under Xvfb. Each start of the program gets
# a session bus of its own with a desktop notification service that logs what
# it is shown (tools/desktop/notification_log.py), and one of three tray
# situations:
#   xembed - an X11 system tray (trayer); the tray icon falls back to it;
#   sni    - a StatusNotifierItem tray host (status-notifier-watcher and
#            gtk-sni-tray-standalone on the session bus);
#   none   - no tray host at all, as on a stock GNOME desktop.
# Checked:
#   - --help and --version answer GNU style with status 0;
#   - the window appears with its icon, the page loads (screenshot not blank)
#     and a command answers over the bridge;
#   - a second start exits 0 with "another instance is already running" and
#     the first window is shown again, also when it was hidden;
#   - closing the window with minimize-to-tray on hides it and the process
#     stays, with each kind of tray host and with none; with none, the user
#     is told once in a notification that backups go on in the background
#     (not again on the next close, nor after a restart), and a notification
#     service that is slow to answer never holds up the window;
#   - --hidden (start at login) runs without showing the window until a
#     second start asks for it;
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

. "$ROOT/tools/lib/checks.sh"

# A display of our own.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$WORK/display")"
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
TRAYER_PID=$!
PIDS+=($TRAYER_PID)
cc -O1 -o "$WORK/close_window" "$ROOT/tools/desktop/close_window.c" -lX11 || exit 1

export XDG_CONFIG_HOME="$WORK/config"
export QS_DESKTOP_URL_FILE="$WORK/url"
# No keyring here: passwords are sealed with the key file.
export QUILLSTOW_SECRET_SERVICE=off
mkdir -p "$XDG_CONFIG_HOME"
APP_PID=""

# Runs inside the program's own session bus: the notification log, the
# StatusNotifier tray host when asked for, then the program itself.
cat >"$WORK/launch.sh" <<'LAUNCH'
work="$1"; tray="$2"; shift 2
echo "$DBUS_SESSION_BUS_ADDRESS" >"$work/bus"
# Debian's Python, which has the GObject bindings (python3-gi).
/usr/bin/python3 "$QS_TOOLS/notification_log.py" "$work/notifications" "${QS_NOTIFY_DELAY:-0}" &
echo $! >>"$work/helpers"
if [ "$tray" = sni ]; then
  status-notifier-watcher >/dev/null 2>&1 &
  echo $! >>"$work/helpers"
  gdbus wait --session --timeout 10 org.kde.StatusNotifierWatcher
  gtk-sni-tray-standalone >/dev/null 2>&1 &
  echo $! >>"$work/helpers"
fi
gdbus wait --session --timeout 10 org.freedesktop.Notifications || { echo "no notification service"; exit 1; }
echo $$ >"$work/pid"
exec "$@"
LAUNCH
export QS_TOOLS="$ROOT/tools/desktop"
TRAY=xembed

start_app() {  # start_app [program options...]: in the tray situation $TRAY
  rm -f "$QS_DESKTOP_URL_FILE" "$WORK/pid"
  dbus-run-session -- bash "$WORK/launch.sh" "$WORK" "$TRAY" "$BIN" "$@" >"$WORK/app.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 300); do [ -s "$QS_DESKTOP_URL_FILE" ] && [ -s "$WORK/pid" ] && break; sleep 0.1; done
  APP_PID="$(cat "$WORK/pid" 2>/dev/null)"
  [ -s "$QS_DESKTOP_URL_FILE" ] && return 0
  echo "the program wrote no address"; cat "$WORK/app.log"; return 1
}
# Ends the program (SIGTERM) and the helpers of its session bus.
stop_app() {
  kill -TERM "$APP_PID" 2>/dev/null
  wait_exit 20
  local p
  for p in $(cat "$WORK/helpers" 2>/dev/null); do kill "$p" 2>/dev/null; done
  rm -f "$WORK/helpers"
}
# How many notifications the program's bus was shown ("none" when the
# notification log was not running).
notifications() { if [ -f "$WORK/notifications" ]; then wc -l <"$WORK/notifications"; else echo none; fi; }
# The tray host of the program's bus lists its tray icon (within 30 s: the
# icon is set up once the program's store is open, which a loaded machine
# can take a while to get to).
sni_item_registered() {
  local reply
  for _ in $(seq 300); do
    reply="$(DBUS_SESSION_BUS_ADDRESS="$(cat "$WORK/bus")" gdbus call --session -d org.kde.StatusNotifierWatcher \
      -o /StatusNotifierWatcher -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
      RegisteredStatusNotifierItems 2>/dev/null)"
    grep -q "StatusNotifierItem\|:1\." <<<"$reply" && return 0
    sleep 0.1
  done
  echo "registered items: $reply"
  return 1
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
wait_visible() {  # wait_visible seconds
  for _ in $(seq $(($1 * 10))); do [ -n "$(visible_window)" ] && return 0; sleep 0.1; done
  return 1
}
wait_hidden() {
  for _ in $(seq $(($1 * 10))); do [ -z "$(visible_window)" ] && return 0; sleep 0.1; done
  explain_visible
  return 1
}
# Asks the shown main window to close, as its close button does.
close_visible() { "$WORK/close_window" "$(visible_window)"; }
# Why a window is still shown: the program's windows and what its main
# thread is doing (a main loop that waits on something answers no close).
explain_visible() {
  local w
  for w in $(xdotool search --name '^Quillstow$' 2>/dev/null); do
    echo "# window $w: $(xwininfo -id "$w" 2>/dev/null | awk '/Width:|Height:|Map State:/ { printf "%s ", $NF }')"
  done
  if command -v gdb >/dev/null 2>&1 && alive; then
    gdb -p "$APP_PID" -batch -ex "thread 1" -ex "bt 30" 2>/dev/null | grep "^#" | sed 's/^/# /'
  fi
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

# --- command line ------------------------------------------------------------
check "--help answers with status 0" bash -c '"$0" --help | grep -q "^Usage: quillstow \[OPTION\]"' "$BIN"
check "--version answers with status 0" bash -c '"$0" --version | head -n1 | grep -Eq "^quillstow \(Quillstow\) [0-9]+\.[0-9]+\.[0-9]+$"' "$BIN"
check "an unknown option is refused with status 2" bash -c '"$0" --no-such-option 2>/dev/null; [ $? = 2 ]' "$BIN"

# --- first start: window, page, command -----------------------------------
start_app || exit 1
check "window appears" wait_visible 30
check "page is painted (screenshot not blank)" wait_painted "$ART/desktop-start.png"
check "the window sets its icon (_NET_WM_ICON)" bash -c 'xprop -id "$0" _NET_WM_ICON | grep -q "^_NET_WM_ICON(CARDINAL) = "' "$(visible_window)"
check "a command answers over the bridge" test "$(call ListJobs '[]')" = '{"result":[]}'

# --- close with minimize-to-tray on: hidden, still running ------------------
# Closed before any second start: a second start's request to show the window
# arrives up to half a second later and would show it again.
close_visible
check "closing hides the window" wait_hidden 20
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
stop_app
check "with a tray icon, closing gave no notification" test "$(notifications)" = 0

# --- a StatusNotifierItem tray host -------------------------------------------
kill "$TRAYER_PID"
TRAY=sni
rm -f "$WORK/notifications"
start_app || exit 1
check "window appears (StatusNotifier tray host)" wait_visible 30
check "the tray host lists the tray icon" sni_item_registered
close_visible
check "closing hides the window (StatusNotifier tray host)" wait_hidden 20
sleep 1
check "the process keeps running in the tray (StatusNotifier tray host)" alive
check "with a tray icon, closing gives no notification" test "$(notifications)" = 0
stop_app

# --- the tray menu acts and reports (StatusNotifier tray host) -----------------
export XDG_CONFIG_HOME="$WORK/config-tray"
mkdir -p "$XDG_CONFIG_HOME" "$WORK/tray-dest"
on_bus() { DBUS_SESSION_BUS_ADDRESS="$(cat "$WORK/bus")" "$@"; }
# The program's StatusNotifierItem: "service object-path" (the watcher
# lists the service; the item lives under the indicator's own id).
sni_item() {
  local service
  service="$(on_bus gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems |
    grep -o ':[0-9.]*' | head -n1)"
  echo "$service /org/ayatana/NotificationItem/quillstow"
}
sni_property() {  # sni_property Name -> the item's property, as gdbus prints it
  local item
  read -r -a item <<<"$(sni_item)"
  on_bus gdbus call --session -d "${item[0]}" -o "${item[1]}" -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
# The tray menu's entries, one "id<TAB>label" line each.
tray_menu() {
  local item menu
  read -r -a item <<<"$(sni_item)"
  menu="$(sni_property Menu | sed -E "s/.*objectpath '([^']*)'.*/\\1/")"
  on_bus gdbus call --session -d "${item[0]}" -o "$menu" -m com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
    python3 -c 'import re,sys; [print(i + "\t" + l) for i, l in re.findall(r"\((\d+), \{[^{}]*\x27label\x27: <\x27([^\x27]*)\x27>", sys.stdin.read())]'
}
tray_click() {  # tray_click label
  local item menu id
  read -r -a item <<<"$(sni_item)"
  menu="$(sni_property Menu | sed -E "s/.*objectpath '([^']*)'.*/\\1/")"
  id="$(tray_menu | awk -F'\t' -v l="$1" '$2 == l { print $1; exit }')"
  [ -n "$id" ] || return 1
  on_bus gdbus call --session -d "${item[0]}" -o "$menu" -m com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
}
wait_attention() { for _ in $(seq 100); do sni_property Status | grep -q NeedsAttention && return 0; sleep 0.1; done; return 1; }
start_app || exit 1
wait_visible 30
sni_item_registered >/dev/null
# In the default language, Hebrew: "Back up now", "Pause scheduled backups
# for 1 hour".
check "the tray menu offers Back up now and the pause" \
  bash -c 'grep -q "	גיבוי עכשיו$" <<<"$0" && grep -q "	השהיית הגיבויים המתוזמנים לשעה$" <<<"$0"' "$(tray_menu)"
# A job whose source is gone: Back up now starts it, it fails, and the tray
# asks for attention and names the failed backup's time.
branch="$(call CreateJob '["Gone"]' | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["branches"][0]["id"])')"
update="$(call GetBranch "[\"$branch\"]" | python3 -c '
import json, sys
b = json.load(sys.stdin)["result"]
b.update(sourcePath=sys.argv[1], destType="local", destPath=sys.argv[2])
print(json.dumps([b]))' "$WORK/tray-src" "$WORK/tray-dest")"
mkdir -p "$WORK/tray-src"
echo data >"$WORK/tray-src/file"
call UpdateBranch "$update" >/dev/null
rm -rf "$WORK/tray-src"
check "Back up now in the tray starts the job" tray_click "גיבוי עכשיו"
check "a failed run puts the tray icon in its attention state" wait_attention
check "the tray names the failed backup's time" bash -c 'grep -Eq "	הגיבוי האחרון נכשל: [0-9]{2}:[0-9]{2}$" <<<"$0"' "$(tray_menu)"
check "the run was started and stored" test "$(call GetRuns "[\"$branch\"]" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["result"]))')" = 1
pause_click() { tray_click "השהיית הגיבויים המתוזמנים לשעה" && sleep 0.5; }
check "Pause in the tray is taken" pause_click
check "the pause names its end" bash -c 'grep -Eq "	הגיבויים המתוזמנים מושהים עד [0-9]{2}:[0-9]{2}$" <<<"$0"' "$(tray_menu)"
stop_app
export XDG_CONFIG_HOME="$WORK/config"

# --- no tray host: the window hides to the background -------------------------
# The notification service here answers only after 30 s, as a hung one does:
# the window must hide at once and keep answering meanwhile.
TRAY=none
export QS_NOTIFY_DELAY=30
export XDG_CONFIG_HOME="$WORK/config-no-tray"
mkdir -p "$XDG_CONFIG_HOME"
rm -f "$WORK/notifications"
start_app || exit 1
check "window appears (no tray host)" wait_visible 30
close_visible
check "closing hides the window (no tray host)" wait_hidden 20
sleep 1
check "the process keeps running in the background" alive
check "the program still answers commands" test "$(call ListJobs '[]')" = '{"result":[]}'
wait_notified() { for _ in $(seq 100); do [ "$(notifications)" = 1 ] && return 0; sleep 0.1; done; return 1; }
check "the user is told once that backups go on in the background" wait_notified
# In the default language, Hebrew: "Quillstow is still running", "... Start
# Quillstow again from the menu to bring the window back."
check "the notice says how to bring the window back" \
  grep -q "Quillstow ממשיך לפעול.*הפעילו את Quillstow שוב מהתפריט כדי להחזיר את החלון" "$WORK/notifications"
check "a second start shows the window again (no tray host)" second_start
check "the window is shown again" wait_visible 10
close_visible
check "closing again hides the window" wait_hidden 20
sleep 1
check "closing again gives no second notification" test "$(notifications)" = 1
stop_app
start_app || exit 1
wait_visible 30
close_visible
check "after a restart closing hides the window" wait_hidden 20
sleep 1
check "after a restart the notice is not given again" test "$(notifications)" = 1
check "after a restart the process keeps running" alive
stop_app

# --- started at login: --hidden, no tray host, a fresh configuration ------------
unset QS_NOTIFY_DELAY
export XDG_CONFIG_HOME="$WORK/config-hidden"
mkdir -p "$XDG_CONFIG_HOME"
rm -f "$WORK/notifications"
start_app --hidden || exit 1
check "a command answers while started hidden" test "$(call ListJobs '[]')" = '{"result":[]}'
check "started hidden with no tray host, the user is told it runs in the background" wait_notified
check "--hidden shows no window" test -z "$(visible_window)"
check "a second start shows the window of the hidden program" second_start
check "the hidden program's window appears" wait_visible 10
stop_app

# Back to the X11 system tray and the first configuration.
TRAY=xembed
export XDG_CONFIG_HOME="$WORK/config"
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
PIDS+=($!)

# --- minimize-to-tray off: closing quits -------------------------------------
start_app || exit 1
wait_visible 30
settings="$(call GetSettings '[]' | python3 -c 'import json,sys; s=json.load(sys.stdin)["result"]; s["minimizeToTray"]=False; s["startWithWindows"]=True; print(json.dumps([s]))')"
call SaveSettings "$settings" >/dev/null
# Start at login from the desktop program: the entry starts it hidden.
check "start at login writes an entry that starts this program hidden" \
  grep -qx "Exec=\"$BIN\" --hidden" "$XDG_CONFIG_HOME/autostart/quillstow.desktop"
kill -TERM "$APP_PID"; wait_exit 20
start_app || exit 1
check "window appears again" wait_visible 30
close_visible
check "with minimize-to-tray off, closing ends the program" wait_exit 20
stop_app

# --- Quit from the page: Ctrl+Q, asking first while a backup runs ------------
export XDG_CONFIG_HOME="$WORK/config-quit"
mkdir -p "$XDG_CONFIG_HOME" "$WORK/quit-src" "$WORK/quit-dest"
for i in $(seq 8); do head -c 262144 /dev/urandom >"$WORK/quit-src/file-$i"; done
json() { python3 -c "import json,sys; v=json.load(sys.stdin)['result']; print($1)"; }
# Keys go to the page: the pointer clicks an empty spot of the window first
# (there is no window manager to give it the focus).
page_keys() {
  local w
  w="$(visible_window)"
  xdotool mousemove --window "$w" 700 300 click 1 && sleep 0.3 && xdotool key --clearmodifiers "$@"
}
start_app || exit 1
wait_visible 30
check "the page is told it is in the program's own window" test "$(call HasWindow '[]')" = '{"result":true}'
branch="$(call CreateJob '["Slow"]' | json 'v["branches"][0]["id"]')"
update="$(call GetBranch "[\"$branch\"]" | python3 -c '
import json, sys
b = json.load(sys.stdin)["result"]
b.update(sourcePath=sys.argv[1], destType="local", destPath=sys.argv[2], throttleBytesPerSec=65536, copyWorkers=1)
print(json.dumps([b]))' "$WORK/quit-src" "$WORK/quit-dest")"
call UpdateBranch "$update" >/dev/null
call StartBackup "[\"$branch\", true]" >/dev/null
sleep 1
page_keys ctrl+q
sleep 2
check "Ctrl+Q while a backup runs asks first" alive
import -window root "$ART/desktop-quit-question.png" 2>/dev/null
# The question's focus starts on "Keep running"; the next button confirms.
xdotool key Tab Return
check "confirming cancels the run and ends the program" wait_exit 30
start_app || exit 1
wait_visible 30
check "the cancelled run was stored as cancelled" test "$(call GetRuns "[\"$branch\"]" | json 'v[0]["status"]')" = cancelled
page_keys ctrl+q
check "Ctrl+Q with nothing running quits at once" wait_exit 20
stop_app

echo "desktop: $passed passed, $failed failed"
[ "$failed" = 0 ]
