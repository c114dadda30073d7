#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two sshfs mounts of one directory, as two machines would have: an sshd of
# our own on a loopback port (its own host key, configuration and key
# login), and two connections, each with its own client process and cache.
#
#     sshfs_mounts.sh up WORK [SSHFS_OPTIONS]   mounts WORK/a and WORK/b of WORK/export
#     sshfs_mounts.sh down WORK                 unmounts both and stops the sshd
#
# Everything lives in WORK; nothing else on the machine is touched but
# /run/sshd, which sshd needs for its privilege separation.
set -euo pipefail
action=$1
work=$2
options=${3:-}

down() {
  for mount in "$work/a" "$work/b"; do
    if mountpoint -q "$mount" 2>/dev/null; then
      fusermount3 -u "$mount" 2>/dev/null || umount -l "$mount" || true
    fi
  done
  if [ -f "$work/sshd.pid" ]; then
    kill "$(cat "$work/sshd.pid")" 2>/dev/null || true
    rm -f "$work/sshd.pid"
  fi
}

if [ "$action" = down ]; then
  down
  exit 0
fi

mkdir -p "$work/export" "$work/a" "$work/b" /run/sshd
chmod 0755 /run/sshd
[ -f "$work/host_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
[ -f "$work/user_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
CONFIG
/usr/sbin/sshd -f "$work/sshd_config"
for _ in $(seq 50); do
  [ -s "$work/sshd.pid" ] && break
  sleep 0.1
done
user=$(id -un)
for mount in "$work/a" "$work/b"; do
  sshfs -o "port=$port,IdentityFile=$work/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,LogLevel=ERROR${options:+,$options}" \
    "$user@127.0.0.1:$work/export" "$mount"
done
echo "sshfs: $work/a and $work/b mount $work/export (port $port${options:+, $options})"
