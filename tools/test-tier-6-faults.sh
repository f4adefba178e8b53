#!/usr/bin/env bash
# Fault injection: a kill -9 campaign against the real quillstow-web (from
# $QS_BUILD_DIR) over its bridge, with local and SFTP jobs (a throw-away sshd
# on 127.0.0.1). Each round kills the program at a random moment of a run or
# a fork, starts it again, reruns the backup and compares the destination
# with the source byte for byte; restore rounds kill a restore in place or
# into a new folder, restore again and check the target holds the version
# and no temporary file (tests/faults/kill_campaign.mjs). With the Ceph
# packages installed, S3 jobs on a throw-away gateway take part too.
#   QS_FAULT_ROUNDS  rounds (default 30)     QS_FAULT_SEED  replay a campaign
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QS_BUILD_DIR="${QS_BUILD_DIR:-$ROOT/build}"
if [ ! -x "$QS_BUILD_DIR/src/shell/quillstow-web" ]; then
  echo "quillstow-web is missing in $QS_BUILD_DIR; build it first" >&2
  exit 1
fi
STATE="$(mktemp -d /tmp/qs-faults-sshd.XXXXXX)"
S3_STATE="$(mktemp -d /tmp/qs-faults-s3.XXXXXX)"
cleanup() {
  "$ROOT/tools/sshd-test-server.sh" stop "$STATE" >/dev/null 2>&1 || true
  "$ROOT/tools/s3-test-server.sh" stop "$S3_STATE" >/dev/null 2>&1 || true
  rm -rf "$STATE" "$S3_STATE"
}
trap cleanup EXIT
QS_FAULT_SFTP_PORT="$("$ROOT/tools/sshd-test-server.sh" start "$STATE")"
export QS_FAULT_SFTP_PORT
if [ -x /usr/bin/radosgw ]; then
  eval "$("$ROOT/tools/s3-test-server.sh" start "$S3_STATE")"
  export QS_S3_ENDPOINT QS_S3_ACCESS_KEY QS_S3_SECRET_KEY
fi
# A hung campaign fails the tier instead of holding CI.
timeout 900 node "$ROOT/tests/faults/kill_campaign.mjs"
