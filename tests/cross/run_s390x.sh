#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the tests of an s390x build (big-endian) under qemu-user: binfmt_misc
# is mounted and the s390x handler enabled for the run, and put back as it
# was after it, so the tests' own children (kwi) run emulated too.
#   usage: run_s390x.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
binfmt=/proc/sys/fs/binfmt_misc
mounted_here=
enabled_here=
restore() {
  if [ -n "$enabled_here" ]; then update-binfmts --disable qemu-s390x || true; fi
  if [ -n "$mounted_here" ]; then umount "$binfmt" || true; fi
}
trap restore EXIT
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted_here=1
fi
if ! grep -qx enabled "$binfmt/qemu-s390x" 2>/dev/null; then
  update-binfmts --enable qemu-s390x
  enabled_here=1
fi
QEMU_LD_PREFIX=/usr/s390x-linux-gnu \
  ctest --test-dir "$build" -j"$(nproc)" --timeout 600 --output-on-failure
