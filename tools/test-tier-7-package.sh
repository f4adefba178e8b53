#!/usr/bin/env bash
# Package tier: builds the Debian package from the build folder (cpack -G DEB;
# its dependencies are computed from the programs by dpkg-shlibdeps), checks
# its contents and metadata files, installs it with apt, runs both installed
# programs (--help, --version; quillstow-web with a fresh configuration
# answers a command over the bridge), then removes the package and checks
# that nothing of it is left on the machine.
# Needs root (it installs a package); refuses to run when a package named
# quillstow is already installed, which is not its own to remove.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if dpkg-query -W -f='${Status}' quillstow 2>/dev/null | grep -q "ok installed"; then
  echo "a quillstow package is already installed; remove it before this tier"; exit 1
fi
for tool in cpack dpkg-shlibdeps desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)"; exit 1; }
done

WORK="$(mktemp -d)"
INSTALLED=""
WEB_PID=""
cleanup() {
  [ -n "$WEB_PID" ] && kill "$WEB_PID" 2>/dev/null
  [ -n "$INSTALLED" ] && $SUDO apt-get remove --purge -y -qq quillstow >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$ROOT/tools/lib/checks.sh"

# --- build the package -----------------------------------------------------------
cmake --build "$BUILD" --target quillstow quillstow-web man_pages >/dev/null || { echo "build failed"; exit 1; }
(cd "$BUILD" && cpack -G DEB -B "$WORK/package" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
DEB="$(ls "$WORK"/package/quillstow_*.deb 2>/dev/null | head -n1)"
[ -f "$DEB" ] || { echo "no package made"; cat "$WORK/cpack.log"; exit 1; }
echo "package: $(basename "$DEB") ($(du -h "$DEB" | cut -f1))"

depends="$(dpkg-deb -f "$DEB" Depends)"
echo "Depends: $depends"
deps_ok() {
  local d
  for d in "$@"; do grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || { echo "no dependency on $d"; return 1; }; done
}
check "dependencies are computed from the programs" \
  deps_ok libc6 libsqlite3-0 libssh-4 libcurl4 libgtk-3-0 libwebkit2gtk-4.1-0 libnotify4 libsecret-1-0

dpkg-deb -c "$DEB" | awk '{ print $6 }' | sed 's|^\./|/|' >"$WORK/contents"
has_file() { grep -qx "$1" "$WORK/contents"; }
wanted=(/usr/bin/quillstow /usr/bin/quillstow-web /usr/share/applications/org.quillstow.quillstow.desktop
  /usr/share/metainfo/org.quillstow.quillstow.metainfo.xml /usr/share/icons/hicolor/scalable/apps/quillstow.svg
  /usr/share/man/man1/quillstow.1.gz /usr/share/man/man1/quillstow-web.1.gz
  /usr/share/doc/quillstow/copyright /usr/share/doc/quillstow/changelog.gz)
for size in 16 24 32 48 64 128 256 512; do wanted+=("/usr/share/icons/hicolor/${size}x${size}/apps/quillstow.png"); done
missing=()
for f in "${wanted[@]}"; do has_file "$f" || missing+=("$f"); done
check "the package holds the programs, entry, metainfo, icons, man pages, copyright and changelog" test "${missing[*]:-}" = ""
[ ${#missing[@]} = 0 ] || echo "missing: ${missing[*]}"

# --- install -----------------------------------------------------------------------
if $SUDO apt-get install -y -qq "$DEB" >"$WORK/apt.log" 2>&1; then INSTALLED=1; else cat "$WORK/apt.log"; fi
check "apt installs the package" test -n "$INSTALLED"
[ -n "$INSTALLED" ] || { echo "package: $passed passed, $failed failed"; exit 1; }
ENTRY=/usr/share/applications/org.quillstow.quillstow.desktop
META=/usr/share/metainfo/org.quillstow.quillstow.metainfo.xml
check "desktop-file-validate accepts the installed entry" desktop-file-validate "$ENTRY"
check "the entry has a Hebrew name and comment and an icon" \
  bash -c 'grep -qx "Name\[he\]=.\+" "$0" && grep -q "^Comment\[he\]=שיקוף תיקיות" "$0" && grep -qx "Icon=quillstow" "$0"' "$ENTRY"
# The AppStream id names the desktop entry: software centres join the two.
check "the AppStream launchable is the entry's own file name" \
  grep -q "<launchable type=\"desktop-id\">$(basename "$ENTRY")</launchable>" "$META"
check "the AppStream data has Hebrew texts, a screenshot and the restore feature" \
  bash -c 'grep -q "<summary xml:lang=\"he\">" "$0" && grep -q "<p xml:lang=\"he\">" "$0" && grep -q "<screenshot type=\"default\">" "$0" && grep -qi "<li>Restore" "$0"' "$META"
check "the copyright file is in the machine-readable format" grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" /usr/share/doc/quillstow/copyright
check "the changelog is readable" bash -c 'zcat /usr/share/doc/quillstow/changelog.gz | grep -q "^# Changelog"'
check "appstreamcli validate accepts the installed metainfo" \
  appstreamcli validate --no-net /usr/share/metainfo/org.quillstow.quillstow.metainfo.xml
check "man finds both pages" bash -c 'man -w quillstow >/dev/null && man -w quillstow-web >/dev/null'
for prog in quillstow quillstow-web; do
  check "$prog --help exits 0 with a usage line" bash -c '"$0" --help | grep -q "^Usage: $(basename "$0") \[OPTION\]"' "/usr/bin/$prog"
  check "$prog --version exits 0 with its version" \
    bash -c '"$0" --version | head -n1 | grep -Eq "^$(basename "$0") \(Quillstow\) [0-9.]+$"' "/usr/bin/$prog"
done

# The installed browser program with a configuration of its own.
export XDG_CONFIG_HOME="$WORK/config"
export QUILLSTOW_SECRET_SERVICE=off
/usr/bin/quillstow-web >"$WORK/web.out" 2>"$WORK/web.err" &
WEB_PID=$!
for _ in $(seq 200); do [ -s "$WORK/web.out" ] && break; sleep 0.1; done
url="$(head -n1 "$WORK/web.out")"
base="${url%%/\?token=*}"; token="${url##*token=}"
call() {  # call Command 'json args'
  curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$2" "$base/api/call/$1"
}
check "the installed quillstow-web prints its address" grep -Eq '^http://127\.0\.0\.1:[0-9]+/\?token=' <<<"$url"
check "a command answers over the bridge" test "$(call ListJobs '[]')" = '{"result":[]}'
check "with no feed address nothing is fetched" bash -c 'grep -q "\"enabled\":false" <<<"$0"' "$(call FetchAds '[]')"
# Start at login turned on from the browser program: the entry starts the
# installed desktop program, hidden.
settings="$(call GetSettings '[]' | /usr/bin/python3 -c 'import json,sys; s=json.load(sys.stdin)["result"]; s["startWithWindows"]=True; print(json.dumps([s]))')"
call SaveSettings "$settings" >/dev/null
entry="$XDG_CONFIG_HOME/autostart/quillstow.desktop"
check "start at login from quillstow-web starts the desktop program hidden" \
  grep -qx 'Exec="/usr/bin/quillstow" --hidden' "$entry"
check "desktop-file-validate accepts the login entry" desktop-file-validate "$entry"
kill -TERM "$WEB_PID"; wait "$WEB_PID"; rc=$?; WEB_PID=""
check "quillstow-web ends cleanly on SIGTERM" test "$rc" = 0
check "its configuration folder is private" test "$(stat -c %a "$XDG_CONFIG_HOME/quillstow")" = 700

# --- remove --------------------------------------------------------------------------
dpkg -L quillstow >"$WORK/installed"
if $SUDO apt-get remove --purge -y -qq quillstow >"$WORK/apt.log" 2>&1; then INSTALLED=""; else cat "$WORK/apt.log"; fi
check "apt removes the package" test -z "$INSTALLED"
check "the package is no longer known to dpkg" bash -c '! dpkg-query -W -f="\${Status}" quillstow 2>/dev/null | grep -q installed'
left=()
while read -r path; do
  [ -z "$path" ] && continue
  # Shared folders (/usr/bin, the icon theme...) stay; files and folders of
  # our own must be gone.
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    case "$path" in */quillstow|*/quillstow/*) [ -e "$path" ] && left+=("$path") ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$WORK/installed"
check "nothing of the package is left" test "${left[*]:-}" = ""
[ ${#left[@]} = 0 ] || printf 'left: %s\n' "${left[@]}"

echo "package: $passed passed, $failed failed"
[ "$failed" = 0 ]
