#!/usr/bin/env bash
# A throw-away OpenSSH server on 127.0.0.1 for the SFTP tests and benchmarks.
#
#   tools/sshd-test-server.sh start <state-dir>   prints the port on stdout
#   tools/sshd-test-server.sh stop  <state-dir>
#   tools/sshd-test-server.sh users                makes the test accounts only
#
# The server listens on 127.0.0.1 only, on a free port, with a host key that is
# generated into <state-dir>. It uses no PAM and allows password logins for two
# test accounts, and key logins with the public keys a test writes to
# <state-dir>/authorized_keys/<account> (this server's own, so test programs
# running side by side do not see each other's keys):
#   qstest  (password qstest-pass)  an ordinary account with a shell
#   qssftp  (password qssftp-pass)  SFTP only: no shell, ForceCommand internal-sftp
# Creating the accounts needs root (CI runs as root). Every step is idempotent:
# starting again after a stop reuses the state folder and the accounts.
set -euo pipefail

SHELL_USER=qstest
SHELL_PASS=qstest-pass
SFTP_USER=qssftp
SFTP_PASS=qssftp-pass

die() { echo "sshd-test-server: $*" >&2; exit 1; }

find_sshd() {
  for c in /usr/sbin/sshd /usr/local/sbin/sshd "$(command -v sshd 2>/dev/null || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then echo "$c"; return 0; fi
  done
  die "sshd not found (install openssh-server)"
}

make_users() {
  [ "$(id -u)" = 0 ] || die "creating the test accounts needs root"
  # Several test programs may start servers at once: one makes the accounts.
  exec 9>/tmp/qs-sshd-test-server.lock
  flock 9
  if ! id "$SHELL_USER" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$SHELL_USER"
  fi
  if ! id "$SFTP_USER" >/dev/null 2>&1; then
    local nologin=/usr/sbin/nologin
    [ -x "$nologin" ] || nologin=/bin/false
    useradd --create-home --shell "$nologin" "$SFTP_USER"
  fi
  # Home folders must exist even when the accounts came from elsewhere.
  for u in "$SHELL_USER" "$SFTP_USER"; do
    local home
    home=$(getent passwd "$u" | cut -d: -f6)
    mkdir -p "$home"
    chown "$u:" "$home"
    chmod 755 "$home"
  done
  printf '%s:%s\n%s:%s\n' "$SHELL_USER" "$SHELL_PASS" "$SFTP_USER" "$SFTP_PASS" | chpasswd
  flock -u 9
  exec 9>&-
}

abs_dir() {
  mkdir -p "$1"
  (cd "$1" && pwd -P)
}

is_running() {
  local dir=$1
  [ -f "$dir/sshd.pid" ] || return 1
  local pid
  pid=$(cat "$dir/sshd.pid" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

start() {
  local dir sshd
  dir=$(abs_dir "$1")
  sshd=$(find_sshd)
  if is_running "$dir" && [ -f "$dir/port" ]; then
    cat "$dir/port"
    return 0
  fi
  make_users
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  if [ ! -f "$dir/host_ed25519" ]; then
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519" >/dev/null
  fi
  chmod 600 "$dir/host_ed25519"
  mkdir -p "$dir/authorized_keys"
  # sshd reads the keys as the account signing in.
  chmod 755 "$dir" "$dir/authorized_keys"
  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $dir/authorized_keys/%u
PermitRootLogin no
AllowUsers $SHELL_USER $SFTP_USER
StrictModes no
UseDNS no
PrintMotd no
MaxStartups 100:30:200
MaxSessions 30
MaxAuthTries 6
LoginGraceTime 60
Subsystem sftp internal-sftp
Match User $SFTP_USER
  ForceCommand internal-sftp
  AllowTcpForwarding no
  X11Forwarding no
  PermitTTY no
EOF
  "$sshd" -t -f "$dir/sshd_config" || die "sshd rejected the configuration"
  rm -f "$dir/sshd.pid" "$dir/port"
  # Ports below the kernel's range for outgoing connections: a port there
  # may be held by a test's client socket, which a listener cannot share.
  local low=32768 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] 2>/dev/null || low=32768
  span=$((low - 10000))
  local attempt port
  for attempt in $(seq 1 30); do
    port=$(( (RANDOM * 32768 + RANDOM) % span + 10000 ))
    if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
    : >"$dir/sshd.log"
    if "$sshd" -f "$dir/sshd_config" -o "Port=$port" -E "$dir/sshd.log" 2>>"$dir/sshd.log"; then
      local i
      # A loaded machine (tests running in parallel) may take a while. The
      # daemon may bind only after it detached: a taken port then shows in
      # its log, and another port is tried.
      for i in $(seq 1 400); do
        if is_running "$dir"; then
          echo "$port" >"$dir/port"
          echo "$port"
          return 0
        fi
        if grep -q "Cannot bind any address" "$dir/sshd.log" 2>/dev/null; then continue 2; fi
        sleep 0.05
      done
      die "sshd did not write its pid file (see $dir/sshd.log)"
    fi
  done
  die "no free port found (see $dir/sshd.log)"
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  dir=$(abs_dir "$dir")
  if is_running "$dir"; then
    local pid
    pid=$(cat "$dir/sshd.pid")
    # The listener only; its per-connection children end with their clients.
    kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  rm -f "$dir/sshd.pid" "$dir/port"
}

case "${1:-}" in
  start) [ -n "${2:-}" ] || die "usage: $0 start <state-dir>"; start "$2" ;;
  stop) [ -n "${2:-}" ] || die "usage: $0 stop <state-dir>"; stop "$2" ;;
  users) make_users ;;
  *) die "usage: $0 start|stop <state-dir> | users" ;;
esac
