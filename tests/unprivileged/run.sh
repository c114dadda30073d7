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
above=()
dir=$(realpath .)
while [ "$dir" != / ]; do
  above+=("$dir")
  dir=$(dirname "$dir")
done
trap 'setfacl -x "u:$user" "${above[@]}"' EXIT
setfacl -m "u:$user:x" "${above[@]}"
setfacl -R -m "u:$user:rwX" "$build"
runuser -u "$user" -- ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --no-tests=error
