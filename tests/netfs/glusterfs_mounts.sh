#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Three GlusterFS client mounts of one volume, each with its own client
# process and cache, as three machines would have: WORK/a and WORK/b for
# the two machines, WORK/export to look at the files from a third. The
# volume has one brick, WORK/brick; a glusterd of our own serves it in a
# network namespace that holds only loopback, at 127.0.0.2 (volume creation
# refuses 127.0.0.1 and localhost), and the command-line tool talks to it
# through its unix socket.
#
#     glusterfs_mounts.sh up WORK [CLIENT_OPTIONS]   e.g. "--entry-timeout=0"
#     glusterfs_mounts.sh down WORK
set -euo pipefail
action=$1
work=$2
options=${3:-}
namespace=kwi-netfs-$(basename "$work")
in_namespace=(nsenter "--net=/run/netns/$namespace")
cli=("${in_namespace[@]}" gluster "--glusterd-sock=$work/run/glusterd.socket" --mode=script)

down() {
  for mount in "$work/a" "$work/b" "$work/export"; do
    if mountpoint -q "$mount" 2>/dev/null; then
      umount "$mount" 2>/dev/null || umount -l "$mount" || true
    fi
  done
  if [ -S "$work/run/glusterd.socket" ]; then
    "${cli[@]}" volume stop kwivol force > /dev/null 2>&1 || true
  fi
  if [ -f "$work/glusterd.pid" ]; then
    kill "$(cat "$work/glusterd.pid")" 2>/dev/null || true
    rm -f "$work/glusterd.pid"
  fi
  pkill -f -- "$work/brick" 2>/dev/null || true
  ip netns del "$namespace" 2>/dev/null || true
}

if [ "$action" = down ]; then
  down
  exit 0
fi

mkdir -p "$work/state" "$work/brick" "$work/run" "$work/a" "$work/b" "$work/export"
ip netns add "$namespace"
"${in_namespace[@]}" ip link set lo up
"${in_namespace[@]}" ip addr add 127.0.0.2/8 dev lo
cat > "$work/glusterd.vol" <<CONFIG
volume management
    type mgmt/glusterd
    option working-directory $work/state
    option transport-type socket
    option transport.socket.listen-port 24007
    option transport.socket.bind-address 127.0.0.2
    option glusterd-sockfile $work/run/glusterd.socket
    option ping-timeout 0
    option event-threads 1
end-volume
CONFIG
"${in_namespace[@]}" glusterd -f "$work/glusterd.vol" -p "$work/glusterd.pid" -l "$work/glusterd.log"
for _ in $(seq 100); do
  [ -S "$work/run/glusterd.socket" ] && "${cli[@]}" volume list > /dev/null 2>&1 && break
  sleep 0.1
done
"${cli[@]}" volume create kwivol "127.0.0.2:$work/brick" force > /dev/null
"${cli[@]}" volume start kwivol > /dev/null
for mount in a b export; do
  # shellcheck disable=SC2086  # the options are words of their own
  "${in_namespace[@]}" glusterfs --volfile-server=127.0.0.2 --volfile-id=kwivol $options \
    -l "$work/client-$mount.log" "$work/$mount"
done
for mount in a b export; do
  for _ in $(seq 100); do
    mountpoint -q "$work/$mount" && break
    sleep 0.1
  done
done
echo "glusterfs: $work/a, $work/b and $work/export mount one volume${options:+ ($options)}"
