#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs COMMAND with s390x programs (big-endian) run by qemu-user: binfmt_misc
# is mounted and the s390x handler enabled for the run, and put back as it
# was after it, so that the tests' own children (kwi) run emulated too.
# The s390x C library is the installed one (libc6:s390x) where there is one,
# else the cross compiler's: the two are not to be mixed in one process.
#   usage: emulate_s390x.sh COMMAND [ARGS...]
set -eu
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
if [ ! -e /lib/ld64.so.1 ]; then
  QEMU_LD_PREFIX=/usr/s390x-linux-gnu
  export QEMU_LD_PREFIX
fi
"$@"
