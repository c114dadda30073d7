#!/bin/sh
# SPDX-License-Identifier: MIT
# The real-process lock stress test in a directory on a bindfs mount, a FUSE
# file system whose rename refuses RENAME_NOREPLACE with EINVAL, so the lock's
# link fallback is what runs. Skipped, with a message, only where the
# machine has no /dev/fuse.
# usage: tests/bindfs/run.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
if [ ! -e /dev/fuse ]; then
  echo "bindfs: /dev/fuse is missing here; the lock stress test on FUSE is skipped"
  exit 0
fi
work=$(mktemp -d)
mkdir "$work/backing" "$work/mount"
bindfs "$work/backing" "$work/mount"
cleanup() { fusermount3 -u "$work/mount" 2>/dev/null || umount "$work/mount"; rm -rf "$work"; }
trap cleanup EXIT
KWI_LOCK_STRESS_DIR=$work/mount "$build/tests/lock_test" \
  --gtest_filter=LockStress.ExcludesUnderLoadWhereTheFileSystemRefusesNoReplace >"$work/log" 2>&1 \
  || { cat "$work/log"; exit 1; }
cat "$work/log"
grep -q "\[  PASSED  \] 1 test" "$work/log"
grep -q "SKIPPED" "$work/log" && { echo "the stress test was skipped"; exit 1; }
exit 0
