#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a build tree's tests as a user without privileges, as most who run
# them are: some paths are taken only there (a lock that cannot be made
# beside a device, a process's /proc entries that only root may read).
# Run by root, from the checkout; the user is made if it is missing, may
# search the directories above the checkout while the tests run, and may
# write in the build tree.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
user=kwi-tests
if ! id "$user" > /dev/null 2>&1; then
  useradd --create-home --shell /usr/sbin/nologin "$user"
fi
# From the root down, only where the user may not search yet: an entry of
# its own would replace what the others' bits give it (/tmp's rwx). Each
# such directory's ACL is kept first, and put back as it was at the end.
kept=$(mktemp)
trap 'if [ -s "$kept" ]; then setfacl --restore="$kept"; fi; rm -f "$kept"' EXIT
IFS=/ read -ra parts <<< "$(realpath .)"
dir=
for part in "${parts[@]}"; do
  [ -n "$part" ] || continue
  dir="$dir/$part"
  if ! runuser -u "$user" -- test -x "$dir"; then
    getfacl --absolute-names "$dir" >> "$kept"
    setfacl -m "u:$user:x" "$dir"
  fi
done
setfacl -R -m "u:$user:rwX" "$build"
runuser -u "$user" -- ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --no-tests=error
