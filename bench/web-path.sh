# The user's path for the benchmark scripts: a quillstow-web of its own,
# driven over its bridge by app_bench. Sourced by run-local.sh and
# run-remote.sh, which set before using it:
#   app       the app_bench program
#   web       the quillstow-web program
#   WEB_WORK  a folder for the program's configuration (emptied on each start)

web_pid=""
web_url=""
stall_pid=""

# Starts quillstow-web with a fresh configuration folder.
web_start() {
  local cfg="$WEB_WORK/app-cfg" i
  rm -rf "$cfg"
  mkdir -p "$cfg"
  XDG_CONFIG_HOME="$cfg" HOME="$cfg" QUILLSTOW_SECRET_SERVICE=off \
    "$web" --feed-url http://127.0.0.1:9/feed.php >"$cfg/stdout" 2>"$cfg/stderr" &
  web_pid=$!
  for ((i = 0; i < 600; i++)); do
    web_url=$(head -n 1 "$cfg/stdout" 2>/dev/null || true)
    [[ "$web_url" == http://* ]] && return 0
    sleep 0.1
  done
  echo "quillstow-web did not start: $(cat "$cfg/stderr")" >&2
  exit 1
}

# The peak resident memory of quillstow-web so far, in KiB.
web_peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$web_pid/status"; }

# Stops the program (and the stalled client, if any).
web_stop() {
  if [[ -n "$stall_pid" ]]; then kill "$stall_pid" 2>/dev/null || true; wait "$stall_pid" 2>/dev/null || true; fi
  stall_pid=""
  if [[ -n "$web_pid" ]]; then kill "$web_pid" 2>/dev/null || true; wait "$web_pid" 2>/dev/null || true; fi
  web_pid=""
  rm -rf "$WEB_WORK/app-cfg"
}

# Adds an event client that reads nothing (a page that does not keep up).
web_stall() {
  "$app" stall "$web_url" &
  stall_pid=$!
}

# A job copying <src> to <dst> with five workers; further arguments go to
# app_bench job (--sftp HOST PORT USER PASSWORD). Prints its branch id.
app_job() { "$app" job "$web_url" "$@" --workers 5; }

# One backup of the job through the bridge; prints app_bench's key=value line
# (seconds from StartBackup to "backup:finished" as the client saw it).
app_run() { "$app" start "$web_url" "$1" || { echo "run through quillstow-web failed" >&2; exit 1; }; }

# One key of a key=value line (app_bench's, engine_bench's).
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

# "events N (progress P), B KiB" from app_bench's line.
stream_note() {
  local out="$1"
  echo "events $(echo "$out" | field events) (progress $(echo "$out" | field progress)), $(($(echo "$out" | field stream_bytes) / 1024)) KiB"
}
