#!/usr/bin/env bash
# A throw-away Ceph object store with its S3 gateway on 127.0.0.1, for the
# object-storage tests and benchmarks.
#
#   tools/s3-test-server.sh start <state-dir> [memstore|bluestore]
#   tools/s3-test-server.sh stop  <state-dir>
#
# start prints three lines a shell can evaluate:
#   QS_S3_ENDPOINT=http://127.0.0.1:<port>
#   QS_S3_ACCESS_KEY=<key id>
#   QS_S3_SECRET_KEY=<secret>
# and keeps them in <state-dir>/env. The cluster is one monitor, one OSD and
# one gateway (beast frontend), all on 127.0.0.1 with free ports, no manager
# daemon, no systemd, no authentication between the daemons. The OSD keeps
# its data in memory (memstore, the default: quick to start, for the tests)
# or in BlueStore on a sparse file in the state folder (bluestore: bounded
# memory, for the benchmarks). Starting again while it runs prints the same
# lines; a stop ends the daemons and removes the cluster, so the next start
# begins empty. Needs the packages ceph-mon, ceph-osd, radosgw, ceph-common.
set -euo pipefail

die() { echo "s3-test-server: $*" >&2; exit 1; }

ACCESS_KEY=QSTESTACCESSKEY00001
SECRET_KEY=qstest-secret-key-for-the-local-gateway

need() {
  local b
  for b in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph; do
    command -v "$b" >/dev/null 2>&1 || [ -x "/usr/bin/$b" ] || die "$b not found (install ceph-mon ceph-osd radosgw ceph-common)"
  done
}

abs_dir() {
  mkdir -p "$1"
  (cd "$1" && pwd -P)
}

free_port() {
  local port attempt
  for attempt in $(seq 1 50); do
    port=$(( (RANDOM * 32768 + RANDOM) % 30000 + 20000 ))
    if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then continue; fi
    echo "$port"
    return 0
  done
  die "no free port found"
}

pid_alive() {
  local f=$1 pid
  [ -f "$f" ] || return 1
  pid=$(cat "$f" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

all_running() {
  local dir=$1
  pid_alive "$dir/run/mon.a.pid" && pid_alive "$dir/run/osd.0.pid" && pid_alive "$dir/run/client.rgw.pid" && [ -f "$dir/env" ]
}

write_conf() {
  local dir=$1 mon_port=$2 rgw_port=$3 store=$4 fsid=$5
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
ms bind msgr1 = false
ms bind msgr2 = true
public addr = 127.0.0.1
cluster addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
# Without this the gateway waits for ever on the monitor under "auth none".
ms mon client mode = crc secure
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
log to stderr = false
err to stderr = false
keyring = /dev/null
# One OSD holds every copy.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
osd crush chooseleaf type = 0
# Small CI disks: no free-space warnings that stop the monitor.
mon data avail warn = 2
mon data avail crit = 1
# Quick decisions of the single monitor: without these the first write
# waits for the default one-second proposal rounds many times over.
paxos propose interval = 0.01
paxos min wait = 0.01
mon osd report timeout = 3600
mon allow pool delete = true

[mon]
mon data = $dir/mon

[osd]
osd data = $dir/osd
osd journal = $dir/osd/journal
osd objectstore = $store
memstore device bytes = 8589934592
bluestore block path = $dir/osd-block
bluestore block size = 21474836480
bluestore block create = true
bluestore cache size = 268435456
osd memory target = 939524096
bluestore fsck on mkfs = false
osd op num threads per shard = 2

[client]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw dns name = localhost
rgw thread pool size = 64
rgw data = $dir/rgw
rgw enable usage log = false
rgw max chunk size = 4194304
EOF
}

start() {
  local dir store
  need
  dir=$(abs_dir "$1")
  store=${2:-memstore}
  case "$store" in memstore|bluestore) ;; *) die "unknown object store $store (memstore or bluestore)" ;; esac
  if all_running "$dir"; then
    cat "$dir/env"
    return 0
  fi
  stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir/mon" "$dir/osd" "$dir/osd-block" "$dir/run" "$dir/rgw" "$dir/log" "$dir/env"
  mkdir -p "$dir/mon" "$dir/osd" "$dir/run" "$dir/rgw" "$dir/log"
  local mon_port rgw_port fsid conf
  mon_port=$(free_port)
  rgw_port=$(free_port)
  [ "$rgw_port" != "$mon_port" ] || rgw_port=$(free_port)
  fsid=$(cat /proc/sys/kernel/random/uuid)
  conf="$dir/ceph.conf"
  write_conf "$dir" "$mon_port" "$rgw_port" "$store" "$fsid"
  local c=(-c "$conf")

  monmaptool --create --clobber --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
  ceph-mon "${c[@]}" --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/setup.log" 2>&1 || die "monitor mkfs failed (see $dir/log)"
  ceph-mon "${c[@]}" -i a >>"$dir/log/setup.log" 2>&1 || die "monitor did not start (see $dir/log)"

  local osd_uuid osd_id
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=$(ceph "${c[@]}" --connect-timeout 30 osd new "$osd_uuid" 2>>"$dir/log/setup.log") || die "osd new failed (see $dir/log)"
  [ "$osd_id" = 0 ] || die "unexpected OSD id $osd_id"
  ceph-osd "${c[@]}" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/setup.log" 2>&1 || die "osd mkfs failed (see $dir/log)"
  ceph-osd "${c[@]}" -i 0 >>"$dir/log/setup.log" 2>&1 || die "osd did not start (see $dir/log)"

  radosgw "${c[@]}" -n client.rgw >>"$dir/log/setup.log" 2>&1 || die "gateway did not start (see $dir/log)"

  # The gateway answers once its pools exist; the user can be made as soon
  # as the OSD takes writes.
  local i
  for i in $(seq 1 600); do
    if radosgw-admin "${c[@]}" user create --uid=qstest --display-name=qstest \
      --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" >>"$dir/log/setup.log" 2>&1; then
      break
    fi
    [ "$i" -lt 600 ] || die "could not create the test user (see $dir/log)"
    sleep 0.1
  done
  for i in $(seq 1 600); do
    if curl -s -o /dev/null -m 2 "http://127.0.0.1:$rgw_port/"; then break; fi
    # The gateway writes its pid file a moment after it detaches.
    if [ -f "$dir/run/client.rgw.pid" ] && ! pid_alive "$dir/run/client.rgw.pid"; then
      die "gateway ended (see $dir/log)"
    fi
    [ "$i" -lt 600 ] || die "gateway does not answer (see $dir/log)"
    sleep 0.1
  done
  printf 'QS_S3_ENDPOINT=http://127.0.0.1:%s\nQS_S3_ACCESS_KEY=%s\nQS_S3_SECRET_KEY=%s\n' \
    "$rgw_port" "$ACCESS_KEY" "$SECRET_KEY" >"$dir/env"
  cat "$dir/env"
}

stop() {
  local dir=$1 f pid pids=() i
  [ -d "$dir" ] || return 0
  dir=$(abs_dir "$dir")
  # The cluster is thrown away, so nothing needs an orderly shutdown: all
  # three are asked to end at once and killed if they linger.
  for f in "$dir/run/client.rgw.pid" "$dir/run/osd.0.pid" "$dir/run/mon.a.pid"; do
    if pid_alive "$f"; then
      pid=$(cat "$f")
      kill "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    for i in $(seq 1 40); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$dir/mon" "$dir/osd" "$dir/osd-block" "$dir/run" "$dir/rgw" "$dir/env"
}

case "${1:-}" in
  start) [ -n "${2:-}" ] || die "usage: $0 start <state-dir> [memstore|bluestore]"; start "$2" "${3:-}" ;;
  stop) [ -n "${2:-}" ] || die "usage: $0 stop <state-dir>"; stop "$2" ;;
  *) die "usage: $0 start <state-dir> [memstore|bluestore] | stop <state-dir>" ;;
esac
